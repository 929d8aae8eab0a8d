// Nodes waiting for approval: they hold no name and no address, and their
// list is bounded in size, age and rate per source.
#include <gtest/gtest.h>

#include <thread>

#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

TEST(Pending, PendingNodeDoesNotTakeTheNameOfALaterKeyedNode) {
  TestServer server;
  server.start();
  TestNode squatter(server.port());
  json p = squatter.login("build-7", "");
  ASSERT_EQ(p["type"], "pending") << p.dump();
  // The id names the waiting node in the listing and in the approve command below.
  std::string id = p["id"];
  CommandResult listed = server.command("nodes");
  // Id, name and the two dashes are matched as one string with their padding, so they must stand
  // in the same row.
  EXPECT_NE(listed.out.find(id + "  build-7                   -                -"),
            std::string::npos)
      << listed.out;  // the name it asks for, no addresses

  TestNode real(server.port());
  json w = real.login("build-7", server.authkey());
  ASSERT_EQ(w["type"], "welcome") << w.dump();
  EXPECT_EQ(w["self"]["name"], "build-7");
  EXPECT_EQ(w["self"]["addrs"][0], "100.64.0.1");  // the waiting node took no address

  // The approval comes while the squatter is still connected, so its welcome arrives on that
  // connection without a second login.
  ASSERT_EQ(server.command("approve", {id}).status, 0);
  auto approved = squatter.conn->recvType("welcome");
  ASSERT_TRUE(approved);
  EXPECT_EQ((*approved)["self"]["name"], "build-7-2");
  EXPECT_EQ((*approved)["self"]["addrs"][0], "100.64.0.2");
}

TEST(Pending, WaitingListIsCappedAndKeyedNodesStillJoin) {
  TestServer server;
  server.start({"--max-pending", "2"});
  // Holds the nodes so that their connections stay open until the test ends.
  std::vector<std::unique_ptr<TestNode>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<TestNode>(server.port()));
    // Both nodes ask for the name "w" and both may wait, as a waiting node reserves no name.
    // Together they fill the cap of 2.
    ASSERT_EQ(waiting.back()->login("w", "")["type"], "pending");
  }
  TestNode over(server.port());
  EXPECT_EQ(over.login("w", ""), json({{"type", "error"},
                                       {"message",
                                        "too many nodes wait for approval; try again "
                                        "later"}}));
  TestNode member(server.port());
  json w = member.login("member", server.authkey());
  ASSERT_EQ(w["type"], "welcome");
  // The first address is still free, so neither the two waiting nodes nor the refused one used one
  // up.
  EXPECT_EQ(w["self"]["addrs"][0], "100.64.0.1");
}

TEST(Pending, NewWaitingNodesAreRateLimitedPerSource) {
  TestServer server;
  server.start({"--pending-per-minute", "2"});
  std::vector<std::unique_ptr<TestNode>> nodes;
  for (int i = 0; i < 2; ++i) {
    nodes.push_back(std::make_unique<TestNode>(server.port(), "127.0.0.2"));
    ASSERT_EQ(nodes.back()->login("flood", "")["type"], "pending");
  }
  // The source has used its 2 new nodes for this minute, so the third is refused. The logins above
  // must therefore fall within the same minute.
  TestNode third(server.port(), "127.0.0.2");
  EXPECT_EQ(third.login("flood", ""),
            json({{"type", "error"},
                  {"message", "too many new nodes from this address; try again later"}}));
  // A node that already waits comes back, and other sources are not affected.
  nodes[0]->reconnect(server.port(), "127.0.0.2");
  // This node's key already has a row, so its return does not count as a new node although the
  // source's allowance is spent.
  EXPECT_EQ(nodes[0]->login("flood", "")["type"], "pending");
  TestNode elsewhere(server.port(), "127.0.0.3");
  EXPECT_EQ(elsewhere.login("other", "")["type"], "pending");
}

TEST(Pending, RowsPastTheExpiryAreDropped) {
  TestServer server;
  server.start({"--pending-expiry", "1s"});
  TestNode old(server.port());
  json p = old.login("old", "");
  ASSERT_EQ(p["type"], "pending");
  old.conn.reset();
  // The expiry is 1 s, which leaves a margin of 1.1 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // past the expiry
  TestNode fresh(server.port());
  // This login precedes the listing, so the test does not tell whether time alone or the new
  // arrival makes the server drop the old row.
  ASSERT_EQ(fresh.login("fresh", "")["type"], "pending");
  CommandResult listed = server.command("nodes");
  EXPECT_EQ(listed.out.find(p["id"].get<std::string>()), std::string::npos) << listed.out;
  // Shows that the listing has rows at all; an empty output would pass the check above.
  EXPECT_NE(listed.out.find(" fresh "), std::string::npos) << listed.out;
}

TEST(Addresses, RemovedNodesAddressesReturnOnlyAfterTheQuarantine) {
  // a gets .1 and b gets .2, then a is removed. With 24h, .1 is held back and c gets .3; with 0s,
  // c gets .1 at once.
  const std::pair<const char*, const char*> cases[] = {{"24h", "100.64.0.3"}, {"0s", "100.64.0.1"}};
  for (const auto& [quarantine, next] : cases) {
    TestServer server;
    server.start({"--address-quarantine", quarantine});
    TestNode a(server.port()), b(server.port());
    json wa = a.login("a", server.authkey());
    ASSERT_EQ(wa["self"]["addrs"][0], "100.64.0.1");
    ASSERT_EQ(b.login("b", server.authkey())["self"]["addrs"][0], "100.64.0.2");
    ASSERT_EQ(server.command("remove", {wa["self"]["id"]}).status, 0);
    TestNode c(server.port());
    EXPECT_EQ(c.login("c", server.authkey())["self"]["addrs"][0], next) << quarantine;
  }
}

}  // namespace
}  // namespace controltest
