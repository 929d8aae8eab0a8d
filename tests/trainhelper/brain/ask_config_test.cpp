// The runner configuration and the server base as the brain sees them.
#include "ask_support.h"

namespace trainhelper::testing {
namespace {

// Checks which configuration file supplies the token and which base URL the request goes to, by
// running the helper and reading what the test brain received. Each test changes the world's files
// or variables between runs, and the exit code tells whether an answer came back.
const json kReply = {{"json", {{"answer", 1}}}};

std::string sentToken(const TestBrain& brain) {
  auto seen = brain.requests();
  // back() on an empty list is undefined, so a run that sent nothing gives a text that no expected
  // token equals.
  if (seen.empty()) return "(no request)";
  // dump() keeps the JSON quotes, so a token sent as a number would not pass for a string.
  return json::parse(seen.back().body).at("token").dump();
}

TEST(AskConfig, NoConfigurationOrNoTruthyTokenMeansNoRequest) {
  TestBrain brain;
  brain.reply(kReply);
  for (const json& config :
       {json{{"token", ""}}, json{{"token", 0}}, json{{"server", "x"}}, json::array()}) {
    HelperWorld world(brain, config);
    EXPECT_EQ(askOnce(world).code, 2) << config;
  }
  HelperWorld world(brain);
  world.env["HOME"] = world.dir.file("nowhere");
  EXPECT_EQ(askOnce(world).code, 2);
  EXPECT_TRUE(brain.requests().empty());
}

TEST(AskConfig, TheVariablesFileComesFirstUnlessItsTokenIsFalsy) {
  TestBrain brain;
  brain.reply(kReply);
  HelperWorld world(brain, {{"token", "home-token"}});
  world.env["VESKPOD_CONFIG"] = world.dir.file("runner.json");
  world.dir.write("runner.json", R"({"token":"variable-token"})");
  EXPECT_EQ(askOnce(world).code, 0);
  EXPECT_EQ(sentToken(brain), "\"variable-token\"");
  world.dir.write("runner.json", R"({"token":""})");
  EXPECT_EQ(askOnce(world).code, 0);
  EXPECT_EQ(sentToken(brain), "\"home-token\"");
  // A byte-order mark makes this file unusable, and the home file's token is sent instead.
  world.dir.write("runner.json", "\xef\xbb\xbf{\"token\":\"variable-token\"}");
  EXPECT_EQ(askOnce(world).code, 0);
  EXPECT_EQ(sentToken(brain), "\"home-token\"");
}

TEST(AskConfig, ServerBaseLosesItsTrailingSlashes) {
  TestBrain brain;
  brain.reply(kReply);
  HelperWorld world(brain);
  world.env["VESKHALL_SERVER"] = brain.base() + "//";
  EXPECT_EQ(askOnce(world).code, 0);
  // An empty variable counts as unset, so the configuration's server is used.
  world.env["VESKHALL_SERVER"] = "";
  world.writeConfig({{"token", "test-token"}, {"server", brain.base() + "/"}});
  EXPECT_EQ(askOnce(world, kPlanPath).code, 0);
  world.env.erase("VESKHALL_SERVER");
  world.writeConfig({{"token", "test-token"}, {"server", brain.base() + "/base///"}});
  EXPECT_EQ(askOnce(world).code, 0);
  auto seen = brain.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, kRoundPath);
  EXPECT_EQ(seen[1].path, kPlanPath);
  // Only the trailing slashes go: "/base///" becomes "/base" in front of the round path.
  EXPECT_EQ(seen[2].path, std::string("/base") + kRoundPath);
}

}  // namespace
}  // namespace trainhelper::testing
