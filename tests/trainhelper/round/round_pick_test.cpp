// round pick through the command line of the built helper, on its local
// paths: no runner configuration is found, so the brain gives no answer.
#include <gtest/gtest.h>

#include "helper_process.h"

namespace trainhelper::testing {
namespace {

// The escaped bytes are the UTF-8 form of the ellipsis. The tests compare standard error with this
// text byte for byte.
const std::string kUsage =
    "usage: vesk-train-helper round pick <max batch> [ids \xE2\x80\xA6] | round red <dir> <act>\n";

TEST(RoundUsage, UnknownFormsPrintTheUsageAndExit64) {
  TempDir work;
  // "Pick" is here because the subcommand is matched with its case, and the empty word because it
  // is handled like an unknown one.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"round"},
                                               {"round", "frob"},
                                               {"round", "Pick", "8"},
                                               {"round", ""}}) {
    ProcessResult r = runLocal(work, args);
    EXPECT_EQ(r.code, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(RoundUsage, PickWithoutArgumentsExits64Silently) {
  TempDir work;
  // The form is known but lacks its maximum, so the exit code is the same as for an unknown form,
  // without the usage text.
  ProcessResult r = runLocal(work, {"round", "pick"});
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// queue is fed to standard input, and want is the whole output, including the space after an empty
// "ids".
struct pickCase {
  const char* name;
  std::vector<std::string> args;  // after "round pick"
  std::string queue;
  envMap env;
  std::string want;
};

class RoundPickLocal : public ::testing::TestWithParam<pickCase> {};

TEST_P(RoundPickLocal, PrintsThePlainDecision) {
  const pickCase& c = GetParam();
  TempDir work;
  std::vector<std::string> args{"round", "pick"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ProcessResult r = runLocal(work, args, c.queue, c.env);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, c.want);
  EXPECT_EQ(r.err, "");
}

// A fast candidate is a line of exactly three words whose last two are 1 and 0. The first may be
// any word, and blanks or tabs may surround them. With "\r\n" the third word is "0\r", so the line
// does not count. Fast candidates win over IDs from the command line: with 12 and 14 queued, the
// 21 is not printed. Without candidates the given IDs make a batch, and without those the round is
// idle.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundPickLocal,
    ::testing::Values(
        pickCase{"EmptyQueueIsIdle", {"8"}, "", {}, "src plain\ndo idle\nids \ngather 180\n"},
        pickCase{"FastCandidatesInOrder",
                 {"8", "21"},
                 "12 1 0\n13 0 0\n14 1 0\n",
                 {},
                 "src plain\ndo fast\nids 12 14\ngather 180\n"},
        pickCase{"OnlyThreeWordLinesAreCandidates",
                 {"8"},
                 "12 1 0 x\n12 1 1\nabc 1 0\n\t15  1\t0 \n",
                 {},
                 "src plain\ndo fast\nids abc 15\ngather 180\n"},
        pickCase{"CarriageReturnSpoilsTheCandidate",
                 {"8"},
                 "12 1 0\r\n",
                 {},
                 "src plain\ndo idle\nids \ngather 180\n"},
        pickCase{"CommandLineIDsBatch",
                 {"8", "21", "22"},
                 "30 0 0\n",
                 {},
                 "src plain\ndo batch\nids 21 22\ngather 180\n"},
        pickCase{"BrainOffStaysPlain",
                 {"8", "21"},
                 "",
                 {{"CHECK_TRAIN_BRAIN", "0"}},
                 "src plain\ndo batch\nids 21\ngather 180\n"},
        pickCase{"GatherTextPassedAsIs",
                 {"8", "21"},
                 "",
                 {{"CHECK_TRAIN_GATHER", "abc"}},
                 "src plain\ndo batch\nids 21\ngather abc\n"},
        pickCase{"EmptyGatherIsTheDefault",
                 {"8"},
                 "",
                 {{"CHECK_TRAIN_GATHER", ""}},
                 "src plain\ndo idle\nids \ngather 180\n"},
        pickCase{"RepeatedIDsKept",
                 {"8", "21", "21"},
                 "12 1 0\n12 1 0\n",
                 {},
                 "src plain\ndo fast\nids 12 12\ngather 180\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RoundPickInput, UnreadableStandardInputExits2Silently) {
  TempDir work;
  // Standard input is a folder here: it can be opened, but reading from it fails. Taking that for
  // an empty queue would print a batch of 21, so the helper has to stop with an error instead.
  ProcessResult r = runLocalStdinFrom(work, work.path(), {"round", "pick", "8", "21"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace trainhelper::testing
