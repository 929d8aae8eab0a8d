// round pick with the brain on: the helper built with the test key against
// the test brain. The brain's pick is printed when it renders, the local
// rule's otherwise.
#include <gtest/gtest.h>

#include "helper_process.h"
#include "test_brain.h"

namespace trainhelper::testing {
namespace {

// One run of the helper: queue is its standard input, reply is what the test brain sends back, and
// want is the complete standard output.
struct brainCase {
  const char* name;
  std::vector<std::string> args;  // after "round pick"
  std::string queue;
  json reply;
  std::map<std::string, std::string> env;
  std::string want;
};

class RoundPickBrain : public ::testing::TestWithParam<brainCase> {};

TEST_P(RoundPickBrain, PrintsTheBrainsPickWhenItRenders) {
  const brainCase& c = GetParam();
  TestBrain brain;
  brain.reply(c.reply);
  HelperWorld world(brain);
  // Set after the world is built, so a case can replace a variable that the world has already
  // filled in.
  for (const auto& [k, v] : c.env) world.env[k] = v;
  std::vector<std::string> args{"round", "pick"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ProcessResult r = world.run(args, c.queue);
  // A refused or missing answer is not an error: the fallback cases also exit with 0 and print
  // nothing on standard error.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, c.want);
  EXPECT_EQ(r.err, "");
  // One request for each case, so a 503 or an unusable answer is not followed by a second try.
  EXPECT_EQ(brain.requests().size(), 1u);
}

// The brain's IDs are printed as given, even when neither the queue nor the arguments hold them. A
// gather of 45.5 becomes 45, while 1e21 is passed over for the variable's text, 90. The queue line
// "12 1 0" gives a local fast pick, so the idle case shows the brain winning and the "wait" case
// shows the local rule returning. The last three cases show that an empty value, "false" and "00"
// leave the brain switched on.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundPickBrain,
    ::testing::Values(
        brainCase{"Fast",
                  {"8", "21"},
                  "",
                  signedAnswer({{"do", "fast"}, {"ids", {"12", "13"}}}),
                  {},
                  "src brain\ndo fast\nids 12 13\ngather 180\n"},
        brainCase{"BatchFloorsGather",
                  {"8", "21"},
                  "",
                  signedAnswer({{"do", "batch"}, {"ids", {"21"}}, {"gatherSecs", 45.5}}),
                  {},
                  "src brain\ndo batch\nids 21\ngather 45\n"},
        brainCase{"BatchHugeGatherKeepsTheGatherText",
                  {"8", "21"},
                  "",
                  signedAnswer({{"do", "batch"}, {"ids", {"21"}}, {"gatherSecs", 1e21}}),
                  {{"CHECK_TRAIN_GATHER", "90"}},
                  "src brain\ndo batch\nids 21\ngather 90\n"},
        brainCase{"IdleOverLocalFast",
                  {"8"},
                  "12 1 0\n",
                  signedAnswer({{"do", "idle"}}),
                  {},
                  "src brain\ndo idle\nids \ngather 180\n"},
        brainCase{"AnswerThatDoesNotRenderFallsBack",
                  {"8"},
                  "12 1 0\n",
                  signedAnswer({{"do", "wait"}}),
                  {},
                  "src plain\ndo fast\nids 12\ngather 180\n"},
        brainCase{"NoTrustedAnswerFallsBack",
                  {"8", "21"},
                  "",
                  {{"status", 503}},
                  {},
                  "src plain\ndo batch\nids 21\ngather 180\n"},
        brainCase{"EmptyBrainSwitchIsOn",
                  {"8", "21"},
                  "",
                  signedAnswer({{"do", "fast"}, {"ids", {"9"}}}),
                  {{"CHECK_TRAIN_BRAIN", ""}},
                  "src brain\ndo fast\nids 9\ngather 180\n"},
        brainCase{"FalseBrainSwitchIsOn",
                  {"8", "21"},
                  "",
                  signedAnswer({{"do", "fast"}, {"ids", {"9"}}}),
                  {{"CHECK_TRAIN_BRAIN", "false"}},
                  "src brain\ndo fast\nids 9\ngather 180\n"},
        brainCase{"DoubleZeroBrainSwitchIsOn",
                  {"8", "21"},
                  "",
                  signedAnswer({{"do", "fast"}, {"ids", {"9"}}}),
                  {{"CHECK_TRAIN_BRAIN", "00"}},
                  "src brain\ndo fast\nids 9\ngather 180\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RoundPickBrainState, CarriesTheWholeQueueAndTheGivenNumbers) {
  TestBrain brain;
  brain.reply(signedAnswer({{"do", "idle"}}));
  HelperWorld world(brain);
  // Text that is not a number is still printed as it stands, while the state sent to the brain
  // carries the default of 180.
  world.env["CHECK_TRAIN_GATHER"] = "abc";
  // The carriage return spoils the local candidate, not the brain's state.
  ProcessResult r = world.run({"round", "pick", "0x10", "21"}, "12 1 0\r\n");
  EXPECT_EQ(r.out, "src brain\ndo idle\nids \ngather abc\n");
  auto seen = brain.requests();
  // The lines below index seen[0], so a missing request has to stop the test here.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/veskpod/train/round");
  json body = json::parse(seen[0].body);
  EXPECT_EQ(body.at("step"), "pick");
  json state = body.at("state");
  // The test does not control this value, so it is removed before the exact comparison.
  state.erase("now");
  // The hexadecimal 0x10 arrives as 16. The queue line becomes ID 12 with fast true and after
  // false despite its carriage return, and the 21 from the command line is not in the state.
  EXPECT_EQ(state, json::parse(R"({"queued":[{"id":"12","fast":true,"after":false}],
                                   "maxBatch":16,"gather":180})"));
}

TEST(RoundPickBrainOff, AsksNothing) {
  TestBrain brain;
  // A reply is ready although none should be fetched. If the helper did ask, the output would
  // begin with "src brain".
  brain.reply(signedAnswer({{"do", "idle"}}));
  HelperWorld world(brain);
  world.env["CHECK_TRAIN_BRAIN"] = "0";
  ProcessResult r = world.run({"round", "pick", "8", "21"}, "");
  EXPECT_EQ(r.out, "src plain\ndo batch\nids 21\ngather 180\n");
  // Nor is an idle round asked about.
  world.env.erase("CHECK_TRAIN_BRAIN");
  // The brain is on again, but the only queued entry is not fast and no IDs are given, so the
  // local choice is idle and the request is skipped.
  r = world.run({"round", "pick", "8"}, "13 0 0\n");
  EXPECT_EQ(r.out, "src plain\ndo idle\nids \ngather 180\n");
  EXPECT_TRUE(brain.requests().empty());
}

TEST(RoundPickBrainAway, UnreachableBrainOrNoTokenFallsBack) {
  TestBrain brain;
  HelperWorld world(brain);
  // The first address refuses the connection and the second never answers, so both ways of failing
  // have to end in the local pick.
  for (const std::string& base : {TestBrain::refusedBase(), brain.silentBase()}) {
    world.env["VESKHALL_SERVER"] = base;
    // Keeps the wait for the silent address short.
    world.env["VESK_TRAIN_BRAIN_TIMEOUT_MS"] = "300";
    ProcessResult r = world.run({"round", "pick", "8", "21"}, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "src plain\ndo batch\nids 21\ngather 180\n") << base;
  }
  // Now the server can be reached, but the configuration holds nothing besides its address.
  // Removing the variable makes the helper take the address from there.
  world.writeConfig({{"server", brain.base()}});
  world.env.erase("VESKHALL_SERVER");
  ProcessResult r = world.run({"round", "pick", "8", "21"}, "");
  EXPECT_EQ(r.out, "src plain\ndo batch\nids 21\ngather 180\n");
  // Covers all three runs: the last one had a working server and still sent nothing.
  EXPECT_TRUE(brain.requests().empty());
}

}  // namespace
}  // namespace trainhelper::testing
