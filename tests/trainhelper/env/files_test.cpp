// Paths and whole files as the commands share them (env/files.h).
#include "env/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "process.h"

namespace trainhelper::testing {
namespace {

// Path joining and splitting are checked as plain string work, from tables. Writing, reading and
// folder making run on a real temporary folder, made fresh by each test that needs one. Failure is
// expected as a result without a value, so these tests ask has_value() and then look at what is on
// disk.
TEST(Paths, InFolderJoinsWithOneSlashAndFolderOfCutsAtTheLastOne) {
  struct {
    std::string folder, name, path;
  } joins[] = {{"", "ids", "ids"},
               {"round", "ids", "round/ids"},
               {"round/", "ids", "round/ids"},
               {"/", "x", "/x"},
               {"a", ".config/veskpod/runner.json", "a/.config/veskpod/runner.json"}};
  for (const auto& j : joins) EXPECT_EQ(inFolder(j.folder, j.name), j.path) << j.folder;

  struct {
    std::string path, folder;
  } parts[] = {{"mark", ""}, {"/mark", "/"}, {"a/b/mark", "a/b"}, {"/usr/bin", "/usr"}};
  for (const auto& p : parts) EXPECT_EQ(folderOf(p.path), p.folder) << p.path;
}

TEST(Files, ReplaceFileWritesWholeThroughTmpAndReadFileReadsItBack) {
  TempDir dir;
  const std::string path = dir.file("list");
  ASSERT_TRUE(replaceFile(path, "old\n").has_value());
  // Overwrites the first version with a text long enough that a write or read stopping early would
  // show below, and asks for mode 0600.
  ASSERT_TRUE(replaceFile(path, std::string(200000, 'x'), 0600).has_value());
  EXPECT_EQ(trainhelper::readFile(path).value(), std::string(200000, 'x'));
  EXPECT_FALSE(dir.exists("list.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A bit set for group or others fails here: 0600 & 0077 is 0, while 0644 & 0077 would be 044.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // A folder in the way of the temporary file: the old content stays.
  dir.write("taken.tmp/inside", "x");
  dir.write("taken", "old");
  EXPECT_FALSE(replaceFile(dir.file("taken"), "new").has_value());
  EXPECT_EQ(dir.read("taken"), "old");

  EXPECT_FALSE(trainhelper::readFile(dir.path()).has_value());  // a folder reads as an error
  EXPECT_FALSE(trainhelper::readFile(dir.file("missing")).has_value());
}

TEST(Files, MakeFoldersMakesParentsAndRefusesWhatIsNoFolder) {
  TempDir dir;
  EXPECT_TRUE(makeFolders(dir.file("a/b/c")).has_value());
  EXPECT_TRUE(isDir(dir.file("a/b/c")));
  EXPECT_TRUE(makeFolders(dir.file("a/b/")).has_value());  // existing, trailing slash
  dir.write("plain", "x");
  EXPECT_FALSE(makeFolders(dir.file("plain")).has_value());
  // Here the plain file stands where a parent folder is needed, so nothing can be made below it.
  EXPECT_FALSE(makeFolders(dir.file("plain/sub")).has_value());
  EXPECT_FALSE(makeFolders("").has_value());
  EXPECT_TRUE(exists(dir.file("plain")));
  EXPECT_FALSE(isDir(dir.file("plain")));
}

}  // namespace
}  // namespace trainhelper::testing
