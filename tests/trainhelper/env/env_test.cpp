// The folders (loadEnv) and files as lines (readLines).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "env/env.h"
#include "test_brain.h"

namespace trainhelper::testing {
namespace {

namespace fs = std::filesystem;

std::string realHome() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_dir : "";
}

TEST(LoadEnv, HelperFolderIsTheProgramsFolderOrTheParentOfBin) {
  TempDir dir;
  const std::string real = fs::canonical(dir.path()).string();
  struct {
    std::string folder;  // where the program lies, below dir
    std::string here;    // what loadEnv gives, below dir
  } cases[] = {{"tools", "tools"},
               {"x/bin", "x"},
               {"y/BIN", "y/BIN"},
               {"z/Bin", "z/Bin"},
               {"bin/sub", "bin/sub"}};
  for (const auto& c : cases) {
    fs::create_directories(dir.file(c.folder));
    const std::string program = dir.file(c.folder + "/helper");
    fs::copy_file(VESK_ENV_DRIVER_BIN, program);
    ProcessResult r = runProcess(program, {}, {{"HOME", "/h"}});
    EXPECT_EQ(r.out, "here=" + real + "/" + c.here + "\nhome=/h\n") << c.folder;
  }
}

TEST(LoadEnv, SymbolicLinksToTheProgramAreResolved) {
  TempDir dir;
  fs::create_directories(dir.file("real"));
  fs::create_directories(dir.file("link/bin"));
  fs::copy_file(VESK_ENV_DRIVER_BIN, dir.file("real/helper"));
  fs::create_symlink(dir.file("real/helper"), dir.file("link/bin/helper"));
  ProcessResult r = runProcess(dir.file("link/bin/helper"), {}, {{"HOME", "/h"}});
  EXPECT_EQ(r.out, "here=" + fs::canonical(dir.file("real")).string() + "\nhome=/h\n");
}

// The package's layout: the program in /usr/lib/vesk-train-helper/bin and a
// link to it in /usr/bin. The helper folder comes from the program's real
// file (/proc/self/exe), never from the name it was started by, so a run
// through the link, by path or by PATH lookup, finds the lib folder.
TEST(LoadEnv, PackagedLayoutFindsItsLibFolderThroughTheLink) {
  TempDir dir;
  fs::create_directories(dir.file("usr/lib/vesk-train-helper/bin"));
  fs::create_directories(dir.file("usr/bin"));
  fs::create_directories(dir.file("opt/bin"));
  fs::copy_file(VESK_ENV_DRIVER_BIN, dir.file("usr/lib/vesk-train-helper/bin/vesk-train-helper"));
  fs::create_symlink("../lib/vesk-train-helper/bin/vesk-train-helper",
                     dir.file("usr/bin/vesk-train-helper"));
  fs::create_symlink(dir.file("usr/bin/vesk-train-helper"), dir.file("opt/bin/helper"));
  const std::string want =
      "here=" + fs::canonical(dir.file("usr/lib/vesk-train-helper")).string() + "\nhome=/h\n";
  for (const std::string& program :
       {dir.file("usr/bin/vesk-train-helper"), dir.file("opt/bin/helper")}) {
    EXPECT_EQ(runProcess(program, {}, {{"HOME", "/h"}}).out, want) << program;
  }
  // Started by its bare name, as a shell finds it in PATH.
  ProcessResult byName = runProcess("/bin/sh", {"-c", "exec vesk-train-helper"},
                                    {{"HOME", "/h"}, {"PATH", dir.file("usr/bin")}});
  EXPECT_EQ(byName.out, want);
}

TEST(LoadEnv, VariablesWinUnlessEmpty) {
  struct {
    std::map<std::string, std::string> env;
    std::string out;
  } cases[] = {
      {{{"HOME", "/a/home"}, {"VESK_HELPER_HERE", "/a/here/"}}, "here=/a/here/\nhome=/a/home\n"},
      {{{"HOME", ""}, {"VESK_HELPER_HERE", "rel"}}, "here=rel\nhome=" + realHome() + "\n"},
      {{{"VESK_HELPER_HERE", "x"}}, "here=x\nhome=" + realHome() + "\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = runProcess(VESK_ENV_DRIVER_BIN, {}, c.env);
    EXPECT_EQ(r.out, c.out);
  }
  ProcessResult empty =
      runProcess(VESK_ENV_DRIVER_BIN, {}, {{"VESK_HELPER_HERE", ""}, {"HOME", "/h"}});
  EXPECT_EQ(empty.out,
            "here=" + fs::path(VESK_ENV_DRIVER_BIN).parent_path().string() + "\nhome=/h\n");
}

TEST(ReadLines, MissingFileIsEmptyFolderIsAnErrorFileIsItsLines) {
  TempDir dir;
  dir.write("f", "\xef\xbb\xbfone\r\ntwo\n");
  auto file = readLines(dir.file("f"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, (std::vector<std::string>{"\xef\xbb\xbfone", "two"}));
  auto missing = readLines(dir.file("nothing/here"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  auto folder = readLines(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace trainhelper::testing
