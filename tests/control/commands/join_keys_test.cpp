// Kinds of join keys: one-use, reusable, expiring, ephemeral; listing and
// revoking them.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <regex>
#include <thread>

#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

class JoinKeys : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(JoinKeys, ReusableKeyJoinsThreeNodesAndIsListedWithoutTheKey) {
  server.start();
  std::string key = server.authkey({"--reusable"});
  std::vector<std::unique_ptr<TestNode>> nodes;
  for (const char* name : {"r1", "r2", "r3"}) {
    nodes.push_back(std::make_unique<TestNode>(server.port()));
    EXPECT_EQ(nodes.back()->login(name, key)["type"], "welcome") << name;
  }
  std::string once = server.authkey();
  CommandResult keys = server.command("keys");
  ASSERT_EQ(keys.status, 0) << keys.err;
  EXPECT_EQ(keys.out.find(key.substr(4, 40)), std::string::npos) << keys.out;  // no secrets
  EXPECT_EQ(keys.out.find(once.substr(4, 40)), std::string::npos) << keys.out;
  EXPECT_TRUE(std::regex_search(
      keys.out, std::regex("\n[0-9a-f]{12}  reusable +3 +\\S+ +never +usable +-\n")))
      << keys.out;
  EXPECT_TRUE(std::regex_search(keys.out,
                                std::regex("\n[0-9a-f]{12}  one-use +0 +\\S+ +never +usable +-\n")))
      << keys.out;
}

// After a certificate rotation, nodes that joined before come back with a
// key made after it (which carries the new fingerprint); each counts as a
// use of that key, once however often it logs in with it.
TEST_F(JoinKeys, NodesThatJoinedBeforeCountAsUsesOfTheKeyTheyComeBackWith) {
  server.start();
  TestNode a(server.port());
  TestNode b(server.port());
  ASSERT_EQ(a.login("a", server.authkey())["type"], "welcome");
  ASSERT_EQ(b.login("b", server.authkey())["type"], "welcome");
  std::string rotation = server.authkey({"--reusable", "--expires", "1h"});
  std::string spent = server.authkey();
  for (int again = 0; again < 2; ++again) {
    a.reconnect(server.port());
    ASSERT_EQ(a.login("a", rotation)["type"], "welcome");
  }
  b.reconnect(server.port());
  ASSERT_EQ(b.login("b", spent)["type"], "welcome");
  CommandResult keys = server.command("keys");
  ASSERT_EQ(keys.status, 0) << keys.err;
  EXPECT_TRUE(std::regex_search(keys.out,
                                std::regex("\n[0-9a-f]{12}  reusable +1 +\\S+ +\\S+ +usable +-\n")))
      << keys.out;
  // The one-use key that b came back with is spent as a join would spend it.
  std::regex spentRow("\n[0-9a-f]{12}  one-use +1 +\\S+ +never +used +-(?=\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(keys.out.begin(), keys.out.end(), spentRow),
                          std::sregex_iterator()),
            3)
      << keys.out;
  TestNode c(server.port());
  EXPECT_EQ(c.login("c", spent)["message"], "join key refused: unknown or already used");
}

TEST_F(JoinKeys, ExpiredAndRevokedKeysAreRefused) {
  server.start();
  TestNode late(server.port());
  json answer = late.login("late", server.authkey({"--expires", "0s"}));
  ASSERT_EQ(answer["type"], "error");
  EXPECT_TRUE(std::regex_match(answer["message"].get<std::string>(),
                               std::regex("join key refused: it expired at "
                                          "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ; ask for a "
                                          "new one")))
      << answer.dump();

  std::string key = server.authkey({"--reusable"});
  CommandResult keys = server.command("keys");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(keys.out, m, std::regex("\n([0-9a-f]{12})  reusable ")))
      << keys.out;
  CommandResult revoked = server.command("revoke", {m[1]});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked join key " + m[1].str() + "\n");
  TestNode n(server.port());
  EXPECT_EQ(n.login("n", key)["message"], "join key refused: it was revoked; ask for a new one");
  EXPECT_EQ(server.command("revoke", {m[1]}).err,
            "vesk-mesh-control: the join key " + m[1].str() + " is revoked already\n");
  EXPECT_TRUE(std::regex_search(
      server.command("keys").out,
      std::regex("\n" + m[1].str() + "  reusable +0 +\\S+ +never +revoked +-\n")));
}

// The server takes a key as a node of any make may send it: with a line end
// or blanks around it, or in upper case (one fresh one-use key per form).
TEST_F(JoinKeys, KeysWithSpaceAroundOrInUpperCaseJoin) {
  server.start();
  auto upper = [](std::string k) {
    for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
  };
  const std::function<std::string(const std::string&)> forms[] = {
      [](const std::string& k) { return k + "\n"; },
      [](const std::string& k) { return "  " + k + "  "; },
      upper,
      [&](const std::string& k) { return "\t" + upper(k) + "\r\n"; },
  };
  int i = 0;
  for (const auto& form : forms) {
    std::string given = form(server.authkey());
    TestNode n(server.port());
    EXPECT_EQ(n.login("form" + std::to_string(++i), given)["type"], "welcome")
        << testing::PrintToString(given);
  }
}

TEST_F(JoinKeys, EphemeralNodeIsRemovedAfterItGoesOffline) {
  server.start({"--ephemeral-expiry", "200ms"});
  TestNode keeper(server.port());
  ASSERT_EQ(keeper.login("keeper", server.authkey())["type"], "welcome");
  TestNode runner(server.port());
  json w = runner.login("ci-runner", server.authkey({"--ephemeral", "--reusable"}));
  ASSERT_EQ(w["type"], "welcome");
  std::string id = w["self"]["id"];
  runner.conn.reset();  // the job ends
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = server.command("nodes").out.find(id) == std::string::npos;
  }
  EXPECT_TRUE(gone) << server.log();
  EXPECT_NE(server.command("nodes").out.find(" keeper "), std::string::npos);
  EXPECT_NE(server.log().find("ephemeral node ci-runner (" + id + ") removed after being offline"),
            std::string::npos)
      << server.log();
}

}  // namespace
}  // namespace controltest
