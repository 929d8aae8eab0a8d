// The links between the servers of one network, with the test playing the
// other server: a link signs in only with a proof of the network's secret,
// either way round, and then carries frames for the nodes each side holds.
// And two real servers: one that stalled past its lease is found again as
// the holder of its relay connections.
#include <gtest/gtest.h>
#include <signal.h>

#include "control/store/store.h"
#include "meshproto/server_link.h"
#include "relay_client.h"
#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

const std::string kPeerId = "test-peer";

std::string bytesOfHex(const std::string& hex) {
  return *meshproto::hexDecode(hex, hex.size() / 2);
}

meshproto::PublicKey keyOf(const std::string& hex) {
  return *meshproto::keyFromHex(hex);
}

std::string linkFrame(const std::string& toHex, const std::string& fromHex,
                      const std::string& datagram) {
  std::string out;
  EXPECT_TRUE(meshproto::appendServerLinkFrame(
      out, keyOf(toHex), keyOf(fromHex),
      std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size())));
  return out;
}

class ServerLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start();
    auto s = control::openSqliteStore(server.stateDir(), false);
    ASSERT_TRUE(s) << s.error().message;
    store = std::move(*s);
    auto secret = store->clusterSecret();
    ASSERT_TRUE(secret) << secret.error().message;
    networkSecret = *secret;
  }
  // A member online on the server with its relay connection signed in.
  struct Member {
    std::unique_ptr<TestNode> node;
    std::unique_ptr<RelayClient> relay;
  };
  Member join(const std::string& name, bool withRelay) {
    Member m{std::make_unique<TestNode>(server.port()), nullptr};
    EXPECT_EQ(m.node->login(name, server.authkey())["type"], "welcome");
    if (withRelay) {
      m.relay = std::make_unique<RelayClient>(server.port());
      EXPECT_EQ(m.relay->signIn(m.node->key), json({{"type", "relay-ok"}}));
    }
    return m;
  }
  // Makes the test's listener the holder of `nodeHex`'s relay connection,
  // and has `from` send it frames until the server dials there.
  std::unique_ptr<LineConn> dialledFor(const std::string& nodeHex, Member& from) {
    EXPECT_TRUE(store->renewLease({kPeerId, "127.0.0.1:" + std::to_string(listener.port())}, 60));
    EXPECT_TRUE(store->setRelayHolder(bytesOfHex(nodeHex), kPeerId));
    from.relay->sendTo(nodeHex, "first");
    return listener.accept();
  }
  // The test's side of a sign-in it dials: hello, and the server's challenge.
  struct Dialled {
    meshproto::ServerLinkTranscript transcript;
    json challenge;
  };
  Dialled helloTo(LineConn& conn) {
    Dialled d;
    d.transcript.diallerId = kPeerId;
    d.transcript.diallerNonce = std::string(32, '\x5c');
    conn.sendRaw(meshproto::renderServerHello({kPeerId, d.transcript.diallerNonce}));
    d.challenge = conn.recv().value_or(json());
    d.transcript.listenerId = d.challenge.value("serverId", "");
    d.transcript.listenerNonce = bytesOfHex(d.challenge.value("nonce", ""));
    return d;
  }
  std::string logOf() const { return server.log(); }

  TestServer server;
  TestListener listener;
  std::unique_ptr<control::Store> store;
  std::string networkSecret;
};

TEST_F(ServerLinks, ALinkIsRefusedUnlessThePeerProvesTheNetworksSecret) {
  const std::string wrongSecret(32, '\x01');
  // The test dials: the server proves the secret, the test can't.
  LineConn dialler(server.port());
  Dialled d = helloTo(dialler);
  ASSERT_EQ(d.challenge.value("type", ""), "server-challenge") << d.challenge;
  EXPECT_TRUE(meshproto::serverLinkProofMatches(networkSecret, meshproto::kListenerRole,
                                                d.transcript,
                                                bytesOfHex(d.challenge.value("proof", ""))));
  dialler.sendRaw(meshproto::renderServerAuth(
      {meshproto::serverLinkProof(wrongSecret, meshproto::kDiallerRole, d.transcript)}));
  EXPECT_EQ(dialler.recv(), json({{"type", "error"},
                                  {"message",
                                   "server link refused: no proof of the network's "
                                   "secret"}}));
  EXPECT_TRUE(dialler.endsWithin());

  // The server dials the test's listener: the test can't prove the secret,
  // and the server ends the link without proving anything itself.
  Member a = join("a", true), b = join("b", false);
  std::unique_ptr<LineConn> dialled = dialledFor(b.node->keyHex(), a);
  ASSERT_TRUE(dialled) << "the server did not dial the holder";
  auto hello = dialled->recv();
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["type"], "server-hello");
  meshproto::ServerLinkTranscript t{(*hello)["serverId"], kPeerId, bytesOfHex((*hello)["nonce"]),
                                    std::string(32, '\x33'), ""};
  dialled->sendRaw(meshproto::renderServerChallenge(
      {kPeerId, t.listenerNonce,
       meshproto::serverLinkProof(wrongSecret, meshproto::kListenerRole, t)}));
  EXPECT_EQ(dialled->recvLine(), std::nullopt);
  EXPECT_TRUE(dialled->endsWithin());
  EXPECT_NE(logOf().find("refused: the server gave no proof of the network's secret"),
            std::string::npos);
}

TEST_F(ServerLinks, ASignedInLinkCarriesFramesForTheNodesEachSideHolds) {
  Member a = join("a", true), b = join("b", false);
  std::unique_ptr<LineConn> link = dialledFor(b.node->keyHex(), a);
  ASSERT_TRUE(link) << "the server did not dial the holder";
  auto hello = link->recv();
  ASSERT_TRUE(hello);
  meshproto::ServerLinkTranscript t{(*hello)["serverId"], kPeerId, bytesOfHex((*hello)["nonce"]),
                                    std::string(32, '\x33'), ""};
  link->sendRaw(meshproto::renderServerChallenge(
      {kPeerId, t.listenerNonce,
       meshproto::serverLinkProof(networkSecret, meshproto::kListenerRole, t)}));
  auto auth = link->recv();
  ASSERT_TRUE(auth);
  EXPECT_TRUE(meshproto::serverLinkProofMatches(networkSecret, meshproto::kDiallerRole, t,
                                                bytesOfHex((*auth)["proof"])));
  link->sendRaw(meshproto::renderServerOk());

  // The frame that waited for the link comes first, then later ones.
  const std::string ab = linkFrame(b.node->keyHex(), a.node->keyHex(), "first");
  EXPECT_EQ(link->recvBytes(ab.size()), ab);
  a.relay->sendTo(b.node->keyHex(), std::string(1500, 'x'));
  const std::string big = linkFrame(b.node->keyHex(), a.node->keyHex(), std::string(1500, 'x'));
  EXPECT_EQ(link->recvBytes(big.size()), big);

  // Frames from the link reach the server's own relay connections with the
  // sender named; one for a node it does not hold gets a not-here notice.
  TestKey stranger;
  link->sendRaw(linkFrame(a.node->keyHex(), b.node->keyHex(), "to a") +
                linkFrame(stranger.publicHex(), b.node->keyHex(), "to nobody here"));
  EXPECT_EQ(a.relay->recvFrame(), std::pair(b.node->keyHex(), std::string("to a")));
  std::string notice;
  meshproto::appendServerLinkNotHere(notice, keyOf(stranger.publicHex()));
  EXPECT_EQ(link->recvBytes(notice.size()), notice);
}

// Two servers of one SQLite store, a node with its relay connection on each.
TEST(RelayBetweenServers, AServerThatStalledPastItsLeaseHoldsItsRelayConnectionsAgain) {
  TestServer first, second;
  second.shareStateWith(first);
  ASSERT_NO_FATAL_FAILURE(first.start());
  ASSERT_NO_FATAL_FAILURE(second.start());
  TestNode a(first.port()), b(second.port());
  ASSERT_EQ(a.login("a", first.authkey())["type"], "welcome");
  ASSERT_EQ(b.login("b", first.authkey())["type"], "welcome");
  RelayClient ra(first.port()), rb(second.port());
  ASSERT_EQ(ra.signIn(a.key), json({{"type", "relay-ok"}}));
  ASSERT_EQ(rb.signIn(b.key), json({{"type", "relay-ok"}}));
  // a sends the datagram until b has it from a.
  auto passes = [&](const std::string& datagram) {
    for (int i = 0; i < 400; ++i) {
      ra.sendTo(b.keyHex(), datagram);
      for (auto f = rb.recvFrame(50ms); !f.second.empty(); f = rb.recvFrame(1ms)) {
        if (f.second == datagram) return f.first == a.keyHex();
      }
    }
    return false;
  };
  ASSERT_TRUE(passes("before"));

  // The first server ends the stalled one's lease, and with it its sessions
  // and relay records; the stalled one writes them again when it wakes.
  ::kill(second.pid(), SIGSTOP);
  bool offline = false;
  while (!offline) {
    auto peers = a.conn->recvType("peers", 20s);
    if (!peers) break;
    auto e = peerOf(*peers, b.keyHex());
    offline = e && (*e)["online"] == false;
  }
  ::kill(second.pid(), SIGCONT);
  ASSERT_TRUE(offline);
  EXPECT_TRUE(passes("after")) << first.log();
}

}  // namespace
}  // namespace controltest
