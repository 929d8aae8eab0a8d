// The datagram relay: signed-in relay connections of members exchange frames;
// sign-ins can't be replayed, strangers and offline nodes get nothing, the
// caps hold for one member while other pairs go on, and a removed node's
// relay connection ends at once.
#include <gtest/gtest.h>

#include "control/server/relay/relay_link_state.h"
#include "meshproto/bytes.h"
#include "meshproto/relay_frames.h"
#include "relay_client.h"
#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

// Reads n's peer lists until one shows the node of keyHex offline.
bool eventuallyOffline(TestNode& n, const std::string& keyHex) {
  for (;;) {
    auto peers = n.conn->recvType("peers");
    if (!peers) return false;
    auto p = peerOf(*peers, keyHex);
    if (p && (*p)["online"] == false) return true;
  }
}

class RelayLink : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  // A member logged in with its relay connection signed in.
  struct Member {
    std::unique_ptr<TestNode> node;
    std::unique_ptr<RelayClient> relay;
  };
  Member join(const std::string& name) {
    Member m{std::make_unique<TestNode>(server.port()),
             std::make_unique<RelayClient>(server.port())};
    json w = m.node->login(name, server.authkey());
    EXPECT_EQ(w["type"], "welcome");
    id[m.node->keyHex()] = w["self"]["id"];
    EXPECT_EQ(m.relay->signIn(m.node->key), json({{"type", "relay-ok"}}));
    return m;
  }
  TestServer server;
  std::map<std::string, std::string> id;  // by key hex
};

TEST_F(RelayLink, CarriesDatagramsBetweenMembersWithTheSourceInFront) {
  Member a = join("a"), b = join("b");
  a.relay->sendTo(b.node->keyHex(), "quic packet one");
  a.relay->sendTo(b.node->keyHex(), std::string(1500, 'x'));
  EXPECT_EQ(b.relay->recvFrame(), std::pair(a.node->keyHex(), std::string("quic packet one")));
  EXPECT_EQ(b.relay->recvFrame(), std::pair(a.node->keyHex(), std::string(1500, 'x')));
  b.relay->sendTo(a.node->keyHex(), "answer");
  EXPECT_EQ(a.relay->recvFrame(), std::pair(b.node->keyHex(), std::string("answer")));
}

TEST_F(RelayLink, ACapturedSignInIsRefusedOnAnotherConnection) {
  Member a = join("a");
  RelayClient first(server.port());
  std::string nonce = first.hello(a.node->keyHex());
  json captured = RelayClient::authFor(a.node->key, nonce);
  first.conn.send(captured);
  ASSERT_EQ(first.conn.recv(), json({{"type", "relay-ok"}}));

  RelayClient replay(server.port());
  std::string other = replay.hello(a.node->keyHex());
  EXPECT_NE(other, nonce);
  replay.conn.send(captured);
  EXPECT_EQ(replay.conn.recv(), json({{"type", "error"}, {"message", "bad signature"}}));
  EXPECT_TRUE(replay.conn.endsWithin());
}

TEST_F(RelayLink, ASecondSignInOfAKeyReplacesTheFirst) {
  Member a = join("a"), b = join("b");
  RelayClient again(server.port());
  ASSERT_EQ(again.signIn(a.node->key), json({{"type", "relay-ok"}}));
  EXPECT_TRUE(a.relay->conn.endsWithin());
  b.relay->sendTo(a.node->keyHex(), "to the newer one");
  EXPECT_EQ(again.recvFrame(), std::pair(b.node->keyHex(), std::string("to the newer one")));
}

TEST_F(RelayLink, StrangersCantSignInAndFramesForStrangersOrOfflineNodesAreDropped) {
  TestKey stranger;
  RelayClient outsider(server.port());
  EXPECT_EQ(outsider.signIn(stranger),
            json({{"type", "error"}, {"message", "relay refused: not a registered node"}}));
  EXPECT_TRUE(outsider.conn.endsWithin());

  Member a = join("a"), b = join("b"), c = join("c");
  c.node->conn.reset();  // c goes offline; its relay connection stays
  ASSERT_TRUE(eventuallyOffline(*a.node, c.node->keyHex()));
  a.relay->sendTo(stranger.publicHex(), "to a stranger");
  a.relay->sendTo(c.node->keyHex(), "to an offline node");
  a.relay->sendTo(a.node->keyHex(), "to itself");
  a.relay->sendTo(b.node->keyHex(), "to b");
  EXPECT_EQ(b.relay->recvFrame(), std::pair(a.node->keyHex(), std::string("to b")));
  EXPECT_EQ(c.relay->recvFrame(200ms).second, "");
  EXPECT_EQ(a.relay->recvFrame(200ms).second, "");
}

TEST_F(RelayLink, ThePairCapHoldsForOneMemberWhileOtherPairsGoOn) {
  Member a = join("a"), b = join("b"), c = join("c");
  std::vector<Member> peers;
  for (int i = 0; i < 65; ++i) peers.push_back(join("p" + std::to_string(i)));
  for (auto& p : peers) a.relay->sendTo(p.node->keyHex(), "hi");
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(peers[static_cast<std::size_t>(i)].relay->recvFrame().second, "hi") << i;
  }
  b.relay->sendTo(c.node->keyHex(), "b to c");
  EXPECT_EQ(c.relay->recvFrame(), std::pair(b.node->keyHex(), std::string("b to c")));
  EXPECT_EQ(peers[64].relay->recvFrame(200ms).second, "");
  // A known pair still goes.
  a.relay->sendTo(peers[0].node->keyHex(), "again");
  EXPECT_EQ(peers[0].relay->recvFrame().second, "again");
}

TEST_F(RelayLink, AReceiverThatDoesNotReadGetsAtMostItsQueueWhileOtherPairsGoOn) {
  Member a = join("a"), b = join("b"), c = join("c");
  const std::string datagram(1400, 'q');
  const std::size_t sent = 64u << 20;
  std::string burst;
  for (std::size_t n = 0; n < 1000; ++n) burst += frame(b.node->keyHex(), datagram);
  for (std::size_t n = 0; n < sent / burst.size(); ++n) a.relay->conn.sendRaw(burst);
  c.relay->sendTo(a.node->keyHex(), "c to a");
  EXPECT_EQ(a.relay->recvFrame(), std::pair(c.node->keyHex(), std::string("c to a")));
  // b now reads what the server kept for it: its queue cap plus what the
  // kernel buffers hold, far from all of it.
  std::size_t got = 0;
  for (;;) {
    auto f = b.relay->recvFrame(500ms);
    if (f.second.empty()) break;
    got += f.second.size();
  }
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 16u << 20);
  // The backlog over the control lines' queue bound cost b frames, not its
  // relay connection.
  a.relay->sendTo(b.node->keyHex(), "after the backlog");
  EXPECT_EQ(b.relay->recvFrame(), std::pair(a.node->keyHex(), std::string("after the backlog")));
}

TEST_F(RelayLink, ARemovedNodesRelayConnectionEndsAtOnce) {
  Member a = join("a"), b = join("b");
  CommandResult removed = server.command("remove", {id[a.node->keyHex()]});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(a.relay->conn.endsWithin());
  EXPECT_EQ(RelayClient(server.port()).signIn(a.node->key)["type"], "error");
}

TEST(RelayLinkState, ForgetsPairsIdlePastTheLimitToMakeRoom) {
  using namespace std::chrono;
  control::RelayLinkState s(2, seconds(30));
  auto t0 = steady_clock::now();
  EXPECT_TRUE(s.admitPair("p1", t0));
  EXPECT_TRUE(s.admitPair("p2", t0 + seconds(20)));
  EXPECT_FALSE(s.admitPair("p3", t0 + seconds(25)));
  EXPECT_TRUE(s.admitPair("p1", t0 + seconds(25)));   // a known pair goes on
  EXPECT_FALSE(s.admitPair("p3", t0 + seconds(40)));  // p1 was used at 25 s
  EXPECT_TRUE(s.admitPair("p3", t0 + seconds(56)));   // p1 idle for 31 s
  s.forgetIdle(t0 + seconds(120));
  EXPECT_EQ(s.pairs(), 0u);
}

}  // namespace
}  // namespace controltest
