// Peer lists pushed on every change; removal; keep-alives.
#include <gtest/gtest.h>

#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

// Reads peers messages until one satisfies `ok` (or none comes).
template <typename Pred>
std::optional<json> peersUntil(TestNode& n, Pred ok) {
  // A list that fails `ok` is dropped and the wait goes on, so a later call on the same node
  // starts behind the list that matched here. Callers can thus check a series of changes in order.
  for (;;) {
    auto p = n.conn->recvType("peers");
    // The empty result is tested before `ok` runs, since `ok(*p)` needs a message. It goes back to
    // the caller, whose ASSERT_TRUE then fails.
    if (!p || ok(*p)) return p;
  }
}

TEST(Peers, ListFollowsJoinEndpointsAndOnlineChanges) {
  TestServer server;
  server.start();
  TestNode a(server.port());
  ASSERT_EQ(a.login("a", server.authkey(), {"10.0.0.1:5000"})["type"], "welcome");
  // Takes a list sent before b logs in, so the wait for the join begins with later ones.
  ASSERT_TRUE(a.conn->recvType("peers"));

  TestNode b(server.port());
  json bw = b.login("b", server.authkey(), {"10.0.0.2:5000"});
  ASSERT_EQ(bw["type"], "welcome");
  auto bPeers = b.conn->recvType("peers");
  ASSERT_TRUE(bPeers);
  auto aSeen = peerOf(*bPeers, a.keyHex());
  ASSERT_TRUE(aSeen);
  EXPECT_EQ((*aSeen)["name"], "a");
  EXPECT_EQ((*aSeen)["online"], true);
  EXPECT_EQ((*aSeen)["endpoints"], json({"10.0.0.1:5000"}));

  // Join.
  auto joined = peersUntil(a, [&](const json& p) { return peerOf(p, b.keyHex()).has_value(); });
  ASSERT_TRUE(joined);
  // Compares whole objects: what a is told about b must equal what b was told about itself in its
  // welcome.
  EXPECT_EQ(*peerOf(*joined, b.keyHex()), bw["self"]);

  // Endpoints.
  b.conn->send({{"type", "endpoints"}, {"endpoints", {"10.0.0.2:6000", "[fd00::2]:6000"}}});
  // The lambda dereferences peerOf without a check. That relies on b being in each list from here
  // on: the join wait ended on a list with b, and going offline does not take b out.
  auto moved = peersUntil(a, [&](const json& p) {
    return (*peerOf(p, b.keyHex()))["endpoints"] == json({"10.0.0.2:6000", "[fd00::2]:6000"});
  });
  ASSERT_TRUE(moved);

  // Offline: b's connection ends; b stays in the list.
  b.conn.reset();
  auto offline =
      peersUntil(a, [&](const json& p) { return (*peerOf(p, b.keyHex()))["online"] == false; });
  ASSERT_TRUE(offline);

  // Online again.
  b.reconnect(server.port());
  // b's node key is still registered, so the answer is "welcome". After a removal the same call
  // gets "pending", as the next test shows.
  ASSERT_EQ(b.login("b", "")["type"], "welcome");
  auto back =
      peersUntil(a, [&](const json& p) { return (*peerOf(p, b.keyHex()))["online"] == true; });
  ASSERT_TRUE(back);
}

TEST(Peers, RemovedNodeIsCutOffAndLeavesEveryList) {
  TestServer server;
  server.start();
  TestNode a(server.port());
  TestNode b(server.port());
  ASSERT_EQ(a.login("a", server.authkey())["type"], "welcome");
  json bw = b.login("b", server.authkey());
  ASSERT_EQ(bw["type"], "welcome");
  // a must see b listed before the removal. Otherwise the wait for `gone` could end on an early
  // list from before b joined.
  ASSERT_TRUE(peersUntil(a, [&](const json& p) { return peerOf(p, b.keyHex()).has_value(); }));

  CommandResult removed = server.command("remove", {bw["self"]["id"]});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed b (" + bw["self"]["id"].get<std::string>() + ")\n");
  auto gone = peersUntil(a, [&](const json& p) { return !peerOf(p, b.keyHex()).has_value(); });
  ASSERT_TRUE(gone);
  // b learns the reason on its open connection first, and then the connection ends.
  auto cut = b.conn->recvType("error");
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["message"], "this node was removed from the network");
  EXPECT_TRUE(b.conn->endsWithin());

  // Its key no longer logs in: it is a stranger that waits for approval.
  b.reconnect(server.port());
  EXPECT_EQ(b.login("b", "")["type"], "pending");
}

TEST(Peers, KeepAliveDropsASilentNode) {
  TestServer server;
  server.start({}, {"VESK_MESH_CONTROL_DEAD_MS=1500"});
  TestNode live(server.port());
  TestNode silent(server.port());
  ASSERT_EQ(live.login("live", server.authkey())["type"], "welcome");
  ASSERT_EQ(silent.login("silent", server.authkey())["type"], "welcome");
  // The connection stays open, so the missing answers to pings are what gets this node dropped.
  silent.conn->answerPings = false;

  // `live` answers the server's pings while it waits.
  auto offline = peersUntil(live, [&](const json& p) {
    auto s = peerOf(p, silent.keyHex());
    // `live` logged in first, so its early lists may lack `silent`; hence the check of `s` before
    // it is read.
    return s && (*s)["online"] == false;
  });
  ASSERT_TRUE(offline);
  EXPECT_TRUE(silent.conn->endsWithin());
  // A ping in the other direction shows that the connection of `live` outlasted the drop.
  live.conn->send({{"type", "ping"}});
  EXPECT_TRUE(live.conn->recvType("pong"));
  CommandResult nodes = server.command("nodes");
  // The text includes the column padding, so a change of widths in the nodes output breaks this
  // check.
  EXPECT_NE(nodes.out.find(" yes     no"), std::string::npos) << nodes.out;  // live
}

}  // namespace
}  // namespace controltest
