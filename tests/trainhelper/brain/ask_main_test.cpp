// The ask command through the command line of the built helper, on the
// paths that end before any post: usage, unreadable input, no configuration.
#include <gtest/gtest.h>

#include "helper_process.h"
#include "test_brain.h"

namespace trainhelper::testing {
namespace {

// Runs the built helper where it must stop without a decision and checks the exit code and both
// output streams. Arguments that fit no form give 64 and the usage on standard error, while a
// missing configuration or bad input gives 2 in silence. Callers can thus tell a wrong call from a
// missing decision.
const std::string kUsage =
    "usage: vesk-train-helper ask pick <max batch> <gather s> | red <dir> | deploy-auto\n";

TEST(AskUsage, ArgumentsOfNoFormPrintTheUsageAndExit64) {
  TempDir work;
  // An empty folder name counts as no name, and the form words are case-sensitive.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"ask"},
                                               {"ask", "red"},
                                               {"ask", "red", ""},
                                               {"ask", "deploy"},
                                               {"ask", "Pick"}}) {
    ProcessResult r = runLocal(work, args);
    EXPECT_EQ(r.code, 64) << args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

struct silentCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  // When set, standard input is opened on a folder, so that reading it fails; input is then not
  // used.
  bool stdinIsFolder = false;
};

class AskWithoutDecision : public ::testing::TestWithParam<silentCase> {};

// No runner configuration is found (HOME is an empty folder), or the input
// stops the command before it asks: exit 2, nothing printed.
TEST_P(AskWithoutDecision, Exits2Silently) {
  const silentCase& c = GetParam();
  TempDir work;
  std::vector<std::string> args = c.args;
  for (std::string& a : args) {
    if (a == "<round>") a = (work / "round").string();
  }
  // Points the server at an address that refuses connections, so no case can reach a running one.
  const envMap env{{"VESKHALL_SERVER", TestBrain::refusedBase()}};
  ProcessResult r = c.stdinIsFolder ? runLocalStdinFrom(work, work.path(), args, env)
                                    : runLocal(work, args, c.input, env);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// Empty input is valid for pick, which goes on to look for a configuration, but it is not JSON for
// deploy-auto.
INSTANTIATE_TEST_SUITE_P(
    Cases, AskWithoutDecision,
    ::testing::Values(silentCase{"PickNoConfig", {"ask", "pick", "5", "60", "x"}, "12 1 0\n"},
                      silentCase{"PickEmptyInput", {"ask", "pick"}, ""},
                      silentCase{"PickUnreadableInput", {"ask", "pick"}, "", true},
                      silentCase{"RedNoConfig", {"ask", "red", "<round>"}, ""},
                      silentCase{"AutoNoConfig", {"ask", "deploy-auto"}, "{}"},
                      silentCase{"AutoTrailingText", {"ask", "deploy-auto"}, "{} x"},
                      silentCase{"AutoEmptyInput", {"ask", "deploy-auto"}, ""},
                      silentCase{"AutoByteOrderMark", {"ask", "deploy-auto"}, "\xEF\xBB\xBF{}"},
                      silentCase{"AutoUnreadableInput", {"ask", "deploy-auto"}, "", true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AskRed, CreatesTheRoundFolderWithItsParents) {
  TempDir work;
  const auto dir = work / "a" / "b" / "round";
  // The folder must exist even though the command fails, so it is made before the lack of a
  // configuration ends the run.
  ProcessResult r = runLocal(work, {"ask", "red", dir.string()});
  EXPECT_EQ(r.code, 2);  // no configuration, so no answer
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST(AskRed, AFileWhereTheFolderGoesExits2) {
  TempDir work;
  // The name is already taken by a regular file, so the folder cannot be made.
  writeFile(work / "round", "x");
  ProcessResult r = runLocal(work, {"ask", "red", (work / "round").string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace trainhelper::testing
