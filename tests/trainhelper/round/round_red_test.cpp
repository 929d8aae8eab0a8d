// round red through the command line of the built helper.
#include <gtest/gtest.h>

#include "helper_process.h"

namespace trainhelper::testing {
namespace {

// Each file entry is a name and its content, where the content "<dir>" stands for a folder of that
// name. The first of args is the proposed act.
struct redCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // round folder entries
  std::vector<std::string> args;                           // after "round red <dir>"
  std::string want;
};

class RoundRed : public ::testing::TestWithParam<redCase> {};

TEST_P(RoundRed, PrintsSourceAndWord) {
  const redCase& c = GetParam();
  TempDir work;
  // A folder inside the scratch folder, so that the round's entries stay apart from anything else
  // kept there.
  const auto dir = work / "round";
  fillFolder(dir, c.files);
  std::vector<std::string> args{"round", "red", dir.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ProcessResult r = runLocal(work, args);
  // A refused act is an ordinary result: the exit code stays 0, and only the "src" line and the
  // word show it.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, c.want);
  EXPECT_EQ(r.err, "");
}

// Three IDs rule out fail_one, so the local rule can answer only each, pass or regate_full in the
// cases that use them.
const std::pair<std::string, std::string> ids123{"ids", "1\n2\n3\n"};

// "src brain" means that the act was accepted, even if the guard then changes the word: a pass on
// a mere gate summary prints "src brain" with each. "src plain" means the local rule chose. A
// halve with 2 in both lists is refused, yet its first and second lines are still printed. Point
// checks suspects and others in the same way and ignores first and second. fail_one needs exactly
// one ID, and each is never accepted as an act. For "cut" existence is enough, so an empty file or
// a folder counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundRed,
    ::testing::Values(
        redCase{"EmptyFolderPassKeepsEach", {}, {"pass"}, "src brain\ndo each\n"},
        redCase{"HalveAccepted",
                {ids123, {"answer", "do halve\nfirst 1 2\nsecond 3\n"}},
                {"halve"},
                "src brain\ndo halve\nfirst 1 2\nsecond 3\n"},
        redCase{"HalveNotASplit",
                {ids123, {"answer", "do halve\nfirst 1 2\nsecond 2 3\n"}},
                {"halve"},
                "src plain\ndo each\nfirst 1 2\nsecond 2 3\n"},
        redCase{"HalveWithoutAnswer", {ids123}, {"halve"}, "src plain\ndo each\nfirst \nsecond \n"},
        redCase{"PointReadsSuspectsAndOthers",
                {ids123, {"answer", "first 1\nsecond 2 3\nsuspects 2\nothers 3 1"}},
                {"point"},
                "src brain\ndo point\nsuspects 2\nothers 3 1\n"},
        redCase{"FailOneWithOneIDAndLocalPass",
                {{"ids", "7\n"}, {"fails", "t1 failed\n"}, {"base-now", "t1 failed\n"}},
                {"fail_one"},
                "src brain\ndo pass\n"},
        redCase{"FailOneWithTwoIDs", {{"ids", "7\n8\n"}}, {"fail_one"}, "src plain\ndo each\n"},
        redCase{"SameFailuresAsBasePass",
                {ids123, {"fails", "t1 failed\n"}, {"base-now", "t1 failed\n"}},
                {"each"},
                "src plain\ndo pass\n"},
        redCase{"SameFailuresAsBaseCutRegates",
                {ids123, {"fails", "t1 failed\n"}, {"base-now", "t1 failed\n"}, {"cut", ""}},
                {"each"},
                "src plain\ndo regate_full\n"},
        redCase{"CutFolderCountsAsCut",
                {ids123, {"fails", "GATE-EXIT tsc 2\n"}, {"base-now", "x\n"}, {"cut", "<dir>"}},
                {"rerun"},
                "src plain\ndo regate_full\n"},
        redCase{"SummaryOfOwnCheckWithoutCut",
                {{"ids", "5\n"}, {"fails", "GATE-EXIT tsc 2\n"}, {"base-now", "x\n"}},
                {"rerun"},
                "src plain\ndo fail_one\n"},
        redCase{"PassStandsOnConcreteFailure",
                {ids123, {"fails", "GATE-EXIT vitest 1\nt2 failed\n"}, {"base-now", "x\n"}},
                {"pass"},
                "src brain\ndo pass\n"},
        redCase{"PassGuardedOnGateSummaryOnly",
                {ids123, {"fails", "GATE-EXIT gate 1\n"}, {"base-now", "x\n"}},
                {"pass"},
                "src brain\ndo each\n"},
        redCase{"PassGuardedOnForeignSummary",
                {{"ids", "5\n"}, {"fails", "GATE-EXIT lint 1\nt2 failed\n"}, {"base-now", "x\n"}},
                {"pass"},
                "src brain\ndo fail_one\n"},
        redCase{"EachNeverAccepted", {ids123}, {"each"}, "src plain\ndo each\n"},
        redCase{"RegateFullAccepted",
                {ids123},
                {"regate_full", "extra"},
                "src brain\ndo regate_full\n"},
        redCase{"CarriageReturnLinesAreAllNew",
                {{"ids", "5\n"}, {"fails", "t1 failed\r\n"}, {"base-now", "t1 failed\n"}},
                {"each"},
                "src plain\ndo fail_one\n"},
        redCase{"CarriageReturnStaysInIDs",
                {{"ids", "1\r\n2\r\n"}, {"answer", "first 1\nsecond 2"}},
                {"halve"},
                "src plain\ndo each\nfirst 1\nsecond 2\n"},
        redCase{"RepeatedIDsNeverSplit",
                {{"ids", "1\n1\n"}, {"answer", "first 1\nsecond 1"}},
                {"halve"},
                "src plain\ndo each\nfirst 1\nsecond 1\n"},
        redCase{"FoldersWhereFilesWereExpectedReadEmpty",
                {{"ids", "<dir>"}, {"fails", "<dir>"}, {"base-now", "<dir>"}, {"answer", "<dir>"}},
                {"halve"},
                "src plain\ndo each\nfirst \nsecond \n"},
        redCase{
            "EmptyIDLinesDropped", {{"ids", "\n4\n\n"}}, {"fail_one"}, "src brain\ndo fail_one\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RoundRedArgs, FewerThanTwoArgumentsExit64Silently) {
  TempDir work;
  // The second form names an existing folder but no act, so the count of arguments is what is
  // refused.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"round", "red"}, {"round", "red", work.path()}}) {
    ProcessResult r = runLocal(work, args);
    EXPECT_EQ(r.code, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(RoundRedFiles, UnreadableFilesReadAsEmpty) {
  TempDir work;
  const auto dir = work / "round";
  // These two stay readable, so the result shows that one unreadable file does not spoil the
  // others.
  writeFile(dir / "answer", "first 1 2\nsecond 3\n");
  writeFile(dir / "base-now", "t1 failed\n");
  // A socket file exists but cannot be opened for reading. That separates the two uses: ids and
  // fails are read for their text, while cut is only looked for.
  for (const char* name : {"ids", "fails", "cut"}) makeSocketFile(dir / name);
  // No IDs, so no split; "cut" exists and the fails text is empty.
  ProcessResult r = runLocal(work, {"round", "red", dir.string(), "halve"});
  // Unreadable input is not reported as an error, unlike standard input in round pick.
  EXPECT_EQ(r.code, 0);
  // With no IDs the lists 1 2 and 3 cover nothing that is known, so halve is refused. The local
  // rule then finds no concrete failure and a cut, which gives regate_full. The lists from the
  // answer are printed all the same, because the act was halve.
  EXPECT_EQ(r.out, "src plain\ndo regate_full\nfirst 1 2\nsecond 3\n");
}

}  // namespace
}  // namespace trainhelper::testing
