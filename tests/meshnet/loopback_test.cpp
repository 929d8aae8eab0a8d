// Nodes on one machine joined to a real control server on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace meshtest {
namespace {

using meshnet::Limit;

// Gives each test two joined nodes that already see each other online, along with the statuses
// that up() returned. Tests can therefore dial at once and compare against stA and stB without
// waiting.
class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl = std::make_unique<ControlServer>(dir.sub("control"));
    a = upNode({"alpha", dir.sub("a"), ctl->url(), ctl->authKey()}, &stA);
    b = upNode({"beta", dir.sub("b"), ctl->url(), ctl->authKey()}, &stB);
    ASSERT_TRUE(a && b);
    // A return from up() says nothing of the other node: alpha joins before beta exists. The wait
    // covers both directions, since either side may hear of its peer later.
    ASSERT_TRUE(eventually([&] { return peersOnline(*a, 1) && peersOnline(*b, 1); }));
  }
  static bool peersOnline(meshnet::Node& n, std::size_t count) {
    auto st = n.status(Limit::after(1s));
    // The count has to match exactly. Without this test an empty list would pass as "all online",
    // because the loop below would find nobody offline.
    if (!st || st->peers.size() != count) return false;
    for (auto& p : st->peers) {
      if (!p.online) return false;
    }
    return true;
  }
  // The caller has to keep the pointer for as long as it wants the echo, because dropping it
  // destroys the service.
  static std::unique_ptr<EchoService> echo(meshnet::Node& n, int port = 7) {
    return std::make_unique<EchoService>(n, port);
  }
  void TearDown() override {
    for (auto& l : listeners) l->close();
  }

  // Members are destroyed in reverse order: first the nodes, then the server, and last the folder
  // in which they keep their state.
  TempDir dir;
  std::unique_ptr<ControlServer> ctl;
  std::unique_ptr<meshnet::Node> a, b;
  meshnet::Status stA, stB;
  std::vector<meshnet::ListenerPtr> listeners;
};

TEST_F(TwoNodes, UpReportsRunningWithIPv4ThenIPv6) {
  EXPECT_EQ(stA.backendState, "Running");
  ASSERT_TRUE(stA.hasSelf);
  // The order matters beyond this test: others take addrs[0] as the IPv4 address and put a port
  // behind it without brackets.
  ASSERT_EQ(stA.self.addrs.size(), 2u);
  EXPECT_TRUE(stA.self.addrs[0].starts_with("100.")) << stA.self.addrs[0];
  // A colon is enough to tell the families apart, since a dotted IPv4 address contains none.
  EXPECT_NE(stA.self.addrs[1].find(':'), std::string::npos) << stA.self.addrs[1];
  EXPECT_NE(stA.self.addrs[0], stB.self.addrs[0]);
}

TEST_F(TwoNodes, StatusDescribesEachPeer) {
  auto st = a->status(Limit::after(1s));
  ASSERT_TRUE(st);
  ASSERT_EQ(st->peers.size(), 1u);
  const auto& p = st->peers[0];
  EXPECT_EQ(p.hostName, "beta");
  EXPECT_EQ(p.dnsName, "beta.mesh.internal.");
  EXPECT_EQ(p.os, "linux");
  EXPECT_TRUE(p.online);
  EXPECT_EQ(p.addrs, stB.self.addrs);
  // No stream has been opened yet, so the time is still the clock's epoch and both path fields are
  // empty. The stream test below checks the opposite after traffic.
  EXPECT_EQ(p.lastWrite, std::chrono::system_clock::time_point{});
  EXPECT_EQ(p.curAddr, "");
  EXPECT_EQ(p.relay, "");
  // Restricted to loopback: nothing else of this computer is offered.
  ASSERT_EQ(p.endpoints.size(), 1u);
  EXPECT_TRUE(p.endpoints[0].starts_with("127.0.0.1:")) << p.endpoints[0];
}

TEST_F(TwoNodes, StreamsCarryBytesBothWaysOnBothAddressFamilies) {
  auto server = echo(*a);
  for (const auto& addr : stA.self.addrs) {
    std::string target = addr.find(':') != std::string::npos ? "[" + addr + "]:7" : addr + ":7";
    auto c = b->dial(Limit::after(10s), "tcp", target);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ((*c)->remoteAddr(), target);
    // The dialling side has to answer with its own address of the same family as the target, hence
    // the choice between the two entries.
    std::string mine = addr.find(':') != std::string::npos ? stB.self.addrs[1] : stB.self.addrs[0];
    // Searched for and not compared whole, because the local port isn't known in advance and an
    // IPv6 address may stand in brackets.
    EXPECT_TRUE((*c)->localAddr().find(mine) != std::string::npos) << (*c)->localAddr();
    ASSERT_TRUE(writeAll(**c, "hello over the mesh"));
    ASSERT_TRUE((*c)->closeWrite());
    EXPECT_EQ(readAll(**c), "hello over the mesh");
  }
  auto st = b->status(Limit::after(1s));
  ASSERT_TRUE(st);
  ASSERT_EQ(st->peers.size(), 1u);
  // A current address together with an empty relay means that the bytes went directly between the
  // two nodes.
  EXPECT_NE(st->peers[0].curAddr, "");
  EXPECT_EQ(st->peers[0].relay, "");
  EXPECT_NE(st->peers[0].lastWrite, std::chrono::system_clock::time_point{});
}

TEST_F(TwoNodes, NodeReachesItsOwnAddresses) {
  auto server = echo(*a);
  // Here the dialling node is also the serving one, so the target is an address that does not
  // appear among its peers.
  auto c = a->dial(Limit::after(10s), "tcp", stA.self.addrs[0] + ":7");
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE(writeAll(**c, "to myself"));
  ASSERT_TRUE((*c)->closeWrite());
  EXPECT_EQ(readAll(**c), "to myself");
}

TEST_F(TwoNodes, AcceptedStreamNamesThePeersMeshAddress) {
  auto l = a->listen("tcp", ":80");
  ASSERT_TRUE(l);
  // The listener was given a port without a host, yet it reports the node's first address in front
  // of it.
  EXPECT_EQ((*l)->addr(), stA.self.addrs[0] + ":80");
  auto c = b->dial(Limit::after(10s), "tcp", stA.self.addrs[0] + ":80");
  ASSERT_TRUE(c) << c.error().message;
  auto s = (*l)->accept();
  ASSERT_TRUE(s);
  // Both ends must name the dialler alike, port included, so that a service can tell from the
  // accepted stream who is calling.
  EXPECT_EQ((*s)->remoteAddr(), (*c)->localAddr());
  EXPECT_EQ((*s)->localAddr(), stA.self.addrs[0] + ":80");
}

TEST_F(TwoNodes, DialFailuresSayWhy) {
  // The first case is a live peer with nobody listening on the port; the other two are addresses
  // that belong to neither node. The error has to carry both the reason and the address as it was
  // dialled.
  struct Case {
    std::string address;
    std::string want;
  } cases[] = {
      {stA.self.addrs[0] + ":9", "connection refused"},
      {"100.64.255.254:22", "no route to host"},
      {"[fd00::1]:22", "no route to host"},
  };
  for (const auto& tc : cases) {
    auto start = std::chrono::steady_clock::now();
    auto c = b->dial(Limit::after(10s), "tcp", tc.address);
    ASSERT_FALSE(c) << tc.address;
    EXPECT_NE(c.error().message.find(tc.want), std::string::npos) << c.error().message;
    EXPECT_NE(c.error().message.find(tc.address), std::string::npos) << c.error().message;
    (void)start;
  }
}

TEST_F(TwoNodes, HalfCloseWorksInBothDirections) {
  auto l = a->listen("tcp", ":5000");
  ASSERT_TRUE(l);
  // Each turn opens a new stream on the same listener. first and second are swapped between the
  // turns, so the same steps cover a half-close begun by the dialler and one begun by the
  // acceptor.
  for (bool dialerClosesFirst : {true, false}) {
    auto c = b->dial(Limit::after(10s), "tcp", stA.self.addrs[0] + ":5000");
    ASSERT_TRUE(c) << c.error().message;
    auto s = (*l)->accept();
    ASSERT_TRUE(s);
    meshnet::Conn& first = dialerClosesFirst ? **c : **s;
    meshnet::Conn& second = dialerClosesFirst ? **s : **c;
    ASSERT_TRUE(writeAll(first, "request"));
    // Without this end readAll on the other side would not return, and the answer would not get
    // written.
    ASSERT_TRUE(first.closeWrite());
    EXPECT_EQ(readAll(second), "request");
    // The side that saw the end can still send, and the other still reads.
    ASSERT_TRUE(writeAll(second, "answer after the end"));
    ASSERT_TRUE(second.closeWrite());
    EXPECT_EQ(readAll(first), "answer after the end");
  }
}

TEST_F(TwoNodes, DeadlinesEndReadsAndWritesWithIoTimeout) {
  auto l = a->listen("tcp", ":5001");
  ASSERT_TRUE(l);
  auto c = b->dial(Limit::after(10s), "tcp", stA.self.addrs[0] + ":5001");
  ASSERT_TRUE(c);
  auto s = (*l)->accept();
  ASSERT_TRUE(s);
  std::vector<std::byte> buf(16);
  auto now = [] { return std::chrono::steady_clock::now(); };
  // A deadline already passed, and one set while a read is blocked.
  (*c)->setReadDeadline(now() - 1s);
  auto r = (*c)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("i/o timeout"), std::string::npos) << r.error().message;
  (*c)->setReadDeadline(std::chrono::steady_clock::time_point::max());
  // The pause gives the main thread time to block in the read. Should it be late, the read meets a
  // deadline that has already passed and fails with the same message, so the outcome does not hang
  // on the timing.
  std::jthread setter([&] {
    std::this_thread::sleep_for(100ms);
    (*c)->setReadDeadline(now());
  });
  r = (*c)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("i/o timeout"), std::string::npos) << r.error().message;
  // Joined before the deadline is cleared, so that the setter can't still be at work on it.
  setter.join();
  // Cleared, the stream carries bytes again.
  (*c)->setReadDeadline(std::chrono::steady_clock::time_point::max());
  // Shows that a timeout fails the read and not the stream: the byte sent afterwards still
  // arrives.
  ASSERT_TRUE(writeAll(**s, "x"));
  r = (*c)->read(buf);
  ASSERT_TRUE(r && *r == 1);
  // A writer whose peer reads nothing ends at its deadline.
  (*c)->setWriteDeadline(now() + 300ms);
  // One mebibyte a time. The accepting end reads nothing, so the buffers on the way fill up and a
  // write has to block.
  std::string chunk(1 << 20, 'w');
  meshproto::Result<> w;
  // A failed write is what ends the loop, and w then still holds its error for the check below.
  // The deadline of 300 ms keeps the loop from running on.
  while ((w = (*c)->write(std::as_bytes(std::span(chunk.data(), chunk.size()))))) {
  }
  EXPECT_NE(w.error().message.find("i/o timeout"), std::string::npos) << w.error().message;
}

TEST_F(TwoNodes, ClosingTheNodeEndsListenersAndStreams) {
  auto l = a->listen("tcp", ":6000");
  ASSERT_TRUE(l);
  auto c = b->dial(Limit::after(10s), "tcp", stA.self.addrs[0] + ":6000");
  ASSERT_TRUE(c);
  auto s = (*l)->accept();
  ASSERT_TRUE(s);
  // The short pause lets the read below block first, so that close() has to wake it.
  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    a->close();
  });
  std::vector<std::byte> buf(16);
  auto r = (*s)->read(buf);
  // An error and an orderly end with zero bytes are both accepted; data is not, since the other
  // side sent none.
  EXPECT_FALSE(r && *r > 0);
  // accept() has to fail and not wait for a stream that can no longer come.
  EXPECT_FALSE((*l)->accept());
  closer.join();
  // A closed node still answers status(), which is how a caller can tell that it has stopped.
  auto st = a->status(Limit::after(1s));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->backendState, "Stopped");
}

}  // namespace
}  // namespace meshtest
