// "deploy reuse" and "deploy ready", through the built program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "helper_run.h"

namespace trainhelper::testing {
namespace {

// Long enough to show the cut: only its first 8 bytes, 0123abcd, appear in the message.
constexpr const char* kCommit = "0123abcd4567ef890123abcd4567ef890123abcd";

// One kept build and the values asked for. args holds the wanted commit, the name to show in
// messages, the lock value and the settings value, in that order.
struct reuseCase {
  const char* name;
  std::optional<std::string> meta;  // nothing: no meta file
  bool output = true;               // .vercel/output is a folder
  bool next = true;                 // .next is a folder
  std::vector<std::string> args;    // after the gate build folder
  std::string out;
};

// The first mismatch decides, in the order meta file, commit, lock, settings, folders; an empty
// line means that the build can be used. Meta holds commit, lock and settings on its first three
// lines. A missing line reads as empty, so "c1" alone matches when lock and settings are empty as
// well. Lines are compared exactly: a trailing space or carriage return makes a difference.
TEST(DeployReuse, NamesTheFirstReasonTheKeptBuildCantBeUsed) {
  const std::vector<std::string> same = {"c1", "app", "L", "S"};
  const std::vector<reuseCase> cases = {
      {"all matching", "c1\nL\nS\n", true, true, same, "\n"},
      {"no final line feed", "c1\nL\nS", true, true, same, "\n"},
      {"further lines ignored", "c1\nL\nS\nmore\n\n", true, true, same, "\n"},
      {"no meta, the name shown cut to 8 bytes",
       std::nullopt,
       true,
       true,
       {"c1", kCommit, "L", "S"},
       "no gate build for 0123abcd\n"},
      {"no meta, a short name whole",
       std::nullopt,
       true,
       true,
       {"c1", "abc", "L", "S"},
       "no gate build for abc\n"},
      {"another commit", "c2\nL\nS\n", true, true, same, "the kept build is of another commit\n"},
      {"commit compared exactly", "c1 \nL\nS\n", true, true, same,
       "the kept build is of another commit\n"},
      {"only the commit line", "c1\n", true, true, same, "package-lock differs\n"},
      {"only the commit line, empty lock",
       "c1\n",
       true,
       true,
       {"c1", "app", "", "S"},
       "the production settings changed since the gate built it\n"},
      {"only the commit line, both empty", "c1", true, true, {"c1", "app", "", ""}, "\n"},
      {"other lock", "c1\nL2\nS\n", true, true, same, "package-lock differs\n"},
      {"carriage return ends", "c1\nL\nS\r\n", true, true, same,
       "the production settings changed since the gate built it\n"},
      {"carriage return on the commit", "c1\r\nL\r\nS\r\n", true, true, same,
       "the kept build is of another commit\n"},
      {"two final line feeds make an empty fourth line",
       "c1\nL\n\n\n",
       true,
       true,
       {"c1", "app", "L", ""},
       "\n"},
      {"no .next", "c1\nL\nS\n", true, false, same, "the kept build is incomplete\n"},
      {"no .vercel/output", "c1\nL\nS\n", false, true, same, "the kept build is incomplete\n"},
      {"meta checked before the folders", "c2\nL\nS\n", false, false, same,
       "the kept build is of another commit\n"},
  };
  for (const reuseCase& c : cases) {
    TempDir dir;
    if (c.meta) dir.write("meta", *c.meta);
    // Writing a file inside is what creates the folder; the file's content plays no part in the
    // expected results.
    if (c.output) dir.write(".vercel/output/config.json", "{}");
    if (c.next) dir.write(".next/BUILD_ID", "b");
    std::vector<std::string> args{"reuse", dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Arguments beyond those needed have no effect.
    args.push_back("ignored");
    ProcessResult r = runDeploy(args);
    // A build that can't be used is still exit code 0; only the printed line tells the outcome.
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

// Only the kind of each entry is wrong here, as the meta text would match. A folder or a socket
// called meta counts as no build, and a plain file called .next as an incomplete one. Links to
// folders are followed.
TEST(DeployReuse, FilesAndFoldersInTheWrongPlaces) {
  TempDir dir;
  dir.write("meta/inside", "c1\nL\nS\n");  // meta is a folder
  dir.write(".vercel/output/x", "");
  dir.write(".next/x", "");
  EXPECT_EQ(runDeploy({"reuse", dir.path(), "c1", "app", "L", "S"}).out, "no gate build for app\n");

  TempDir files;
  files.write("meta", "c1\nL\nS\n");
  files.write(".vercel/output/x", "");
  files.write(".next", "a file where the folder belongs");
  EXPECT_EQ(runDeploy({"reuse", files.path(), "c1", "app", "L", "S"}).out,
            "the kept build is incomplete\n");

  TempDir linked;  // folders reached through links count
  linked.write("meta", "c1\nL\nS\n");
  linked.write("real/output/x", "");
  linked.write("real/next/x", "");
  linked.write(".vercel/keep", "");
  ASSERT_EQ(::symlink(linked.file("real/output").c_str(), linked.file(".vercel/output").c_str()),
            0);
  ASSERT_EQ(::symlink(linked.file("real/next").c_str(), linked.file(".next").c_str()), 0);
  EXPECT_EQ(runDeploy({"reuse", linked.path(), "c1", "app", "L", "S"}).out, "\n");

  // Here the build folder itself is a link to nothing, which gives the same answer as a missing
  // meta file.
  ASSERT_EQ(::symlink(linked.file("gone").c_str(), files.file("dangling").c_str()), 0);
  EXPECT_EQ(runDeploy({"reuse", files.file("dangling"), "c1", "app", "L", "S"}).out,
            "no gate build for app\n");

  TempDir sock;
  makeSocketFile(sock.file("meta"));
  EXPECT_EQ(runDeploy({"reuse", sock.path(), "c1", "app", "L", "S"}).out,
            "no gate build for app\n");
}

TEST(DeployReuse, AnEmptyFolderIsTheWorkingFolder) {
  TempDir dir;
  dir.write("meta", "c1\nL\nS\n");
  dir.write(".vercel/output/x", "");
  dir.write(".next/x", "");
  // With an empty name the entries are looked up relative to the working folder, and not at the
  // root as "/meta".
  EXPECT_EQ(runDeploy({"reuse", "", "c1", "app", "L", "S"}, {}, dir.path()).out, "\n");
}

// args holds the target, the state word, the time waited and the limit, with extra ones allowed
// after them.
struct readyCase {
  std::vector<std::string> args;
  int code;
  std::string out;
};

// Both numbers are checked first, so a bad one gives 64 even for "Ready". Then a ready or failed
// word decides whatever the time: READY at 99 of 1 is still ready. Otherwise the limit counts as
// reached when both are equal: 9 of 10 waits, 10 of 10 is a timeout, or "unknown" if the state is
// empty. READY and ERROR in capitals count for vercel but not for netlify or fly, and an empty
// target acts like vercel.
TEST(DeployReady, JudgesTheStateWordByTarget) {
  // A number is one optional sign and digits within the signed 64-bit range, with no spaces or
  // fraction. The row with the smallest and the largest value must wait; taking their difference
  // instead of comparing them would overflow.
  const std::vector<readyCase> cases = {
      {{"vercel", "Ready", "0", "10"}, 0, "ready\n"},
      {{"", "READY", "99", "1"}, 0, "ready\n"},
      {{"netlify", "Ready", "0", "10"}, 0, "ready\n"},
      {{"netlify", "READY", "5", "10"}, 0, "wait\n"},
      {{"netlify", "READY", "10", "10"}, 0, "timeout\n"},
      {{"netlify", "ready", "11", "10"}, 0, "timeout\n"},
      {{"vercel", "CANCELED", "0", "10"}, 0, "failed\n"},
      {{"vercel", "CANCELED", "50", "10"}, 0, "failed\n"},
      {{"vercel", "Error", "1", "1"}, 0, "failed\n"},
      {{"vercel", "ERROR", "1", "1"}, 0, "failed\n"},
      {{"vercel", "Canceled", "1", "1"}, 0, "failed\n"},
      {{"fly", "ERROR", "1", "1"}, 0, "timeout\n"},
      {{"fly", "Canceled", "1", "1"}, 0, "failed\n"},
      {{"github", "Error", "1", "1"}, 0, "failed\n"},
      {{"VERCEL", "READY", "1", "2"}, 0, "wait\n"},
      {{"vercel", "", "10", "10"}, 0, "unknown\n"},
      {{"vercel", "Building", "10", "10"}, 0, "timeout\n"},
      {{"vercel", "", "9", "10"}, 0, "wait\n"},
      {{"vercel", "Building", "-5", "+0", "extra"}, 0, "wait\n"},
      {{"vercel", "Building", "-9223372036854775808", "9223372036854775807"}, 0, "wait\n"},
      {{"vercel", "Ready", "five", "10"}, 64, ""},
      {{"vercel", "Ready", "1", "ten"}, 64, ""},
      {{"vercel", "Ready", "1.0", "10"}, 64, ""},
      {{"vercel", "Ready", " 1", "10"}, 64, ""},
      {{"vercel", "Ready", "", "10"}, 64, ""},
      {{"vercel", "Ready", "+", "10"}, 64, ""},
      {{"vercel", "Ready", "+-1", "10"}, 64, ""},
      {{"vercel", "Ready", "9223372036854775808", "10"}, 64, ""},
      {{"vercel", "Ready", "1", "-9223372036854775809"}, 64, ""},
  };
  for (const readyCase& c : cases) {
    std::vector<std::string> args{"ready"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = runDeploy(args);
    // The cases have no names, so the argument list identifies a failing one.
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(r.out, c.out) << name;
  }
}

}  // namespace
}  // namespace trainhelper::testing
