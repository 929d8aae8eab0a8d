// The UDP port: signed probes of registered nodes are answered with the
// source address, which the peer lists then carry; anything else is not.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "meshproto/udp_datagrams.h"
#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A UDP socket on 127.0.0.1 that talks to the server's port.
class UdpClient {
 public:
  explicit UdpClient(int serverPort) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<std::uint16_t>(serverPort));
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UdpClient() { ::close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  void send(const Bytes& d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&server_), sizeof server_);
  }
  std::optional<Bytes> recv(std::chrono::milliseconds wait = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    Bytes buf(2048);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  std::string localEndpoint() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

 private:
  int fd_;
  sockaddr_in server_{};
};

std::uint64_t nowMillis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

meshproto::Nonce nonceOf(std::uint32_t n) {
  meshproto::Nonce nonce{};
  for (int i = 0; i < 4; ++i)
    nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

// A probe by `signer` that claims `claimed`'s key (the same unless forged).
Bytes probe(const TestKey& signer, const TestKey& claimed, std::uint32_t nonce,
            std::uint64_t unixMillis) {
  meshproto::ServerProbe p;
  p.nodeKey = *meshproto::keyFromHex(claimed.publicHex());
  p.nonce = nonceOf(nonce);
  p.unixMillis = unixMillis;
  auto sig = meshproto::hexDecode(signer.signHex(meshproto::signedBytesServerProbe(p)), 64);
  std::copy(sig->begin(), sig->end(), reinterpret_cast<char*>(p.sig.data()));
  return meshproto::encodeServerProbe(p);
}

// Logs in node a, which announces 10.1.1.1:7000, and node b.
void logInPair(TestServer& server, TestNode& a, TestNode& b) {
  ASSERT_EQ(a.login("a", server.authkey(), {"10.1.1.1:7000"})["type"], "welcome");
  ASSERT_EQ(b.login("b", server.authkey())["type"], "welcome");
}

// The answer to key's first probe (nonce 1) sent through udp.
std::optional<Bytes> firstProbeAnswer(UdpClient& udp, const TestKey& key) {
  udp.send(probe(key, key, 1, nowMillis()));
  return udp.recv();
}

// The endpoints of node `of` in the next peer list `watcher` receives;
// nothing when no list comes or it lacks the node.
std::optional<json> nextEndpointsOf(const TestNode& of, TestNode& watcher) {
  auto peers = watcher.conn->recvType("peers");
  if (!peers) return std::nullopt;
  auto entry = peerOf(*peers, of.keyHex());
  if (!entry) return std::nullopt;
  return (*entry)["endpoints"];
}

TEST(Probe, IsAnsweredWithTheSourceAndLeadsThePeerListEndpoints) {
  TestServer server;
  server.start();
  TestNode a(server.port()), b(server.port());
  ASSERT_NO_FATAL_FAILURE(logInPair(server, a, b));
  UdpClient udp(server.port());
  auto reply = firstProbeAnswer(udp, a.key);
  ASSERT_TRUE(reply);
  auto decoded = meshproto::decodeServerProbeReply(*reply);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->nonce, nonceOf(1));
  EXPECT_EQ(meshproto::endpointOf(*decoded), udp.localEndpoint());

  // b's next peer list shows a's observed endpoint first.
  for (;;) {
    auto endpoints = nextEndpointsOf(a, b);
    ASSERT_TRUE(endpoints);
    if (endpoints->size() < 2) continue;
    EXPECT_EQ(*endpoints, json({udp.localEndpoint(), "10.1.1.1:7000"}));
    break;
  }
}

TEST(Probe, ALoopbackSourceIsAnsweredButNotPublishedUnlessLoopbackIsAllowed) {
  TestServer server;
  server.loopbackEndpoints = false;
  server.start();
  TestNode a(server.port()), b(server.port());
  ASSERT_NO_FATAL_FAILURE(logInPair(server, a, b));
  UdpClient udp(server.port());
  auto reply = firstProbeAnswer(udp, a.key);
  ASSERT_TRUE(reply);
  EXPECT_EQ(meshproto::endpointOf(*meshproto::decodeServerProbeReply(*reply)), udp.localEndpoint());
  // The probe came before this update; the list that carries the update
  // would carry the observed endpoint too.
  a.conn->send({{"type", "endpoints"}, {"endpoints", {"10.1.1.2:7000"}}});
  for (;;) {
    auto endpoints = nextEndpointsOf(a, b);
    ASSERT_TRUE(endpoints);
    if (*endpoints == json({"10.1.1.1:7000"})) continue;
    EXPECT_EQ(*endpoints, json({"10.1.1.2:7000"}));
    break;
  }
}

// The port after the listener's answers a probe with what it saw, so that a
// node can compare two views of its public port, but publishes nothing.
TEST(Probe, TheMappingPortAnswersButPublishesNothing) {
  TestServer server;
  server.start();
  TestNode a(server.port()), b(server.port());
  ASSERT_NO_FATAL_FAILURE(logInPair(server, a, b));
  UdpClient udp(server.port() + 1);
  auto reply = firstProbeAnswer(udp, a.key);
  ASSERT_TRUE(reply) << "no answer from port " << server.port() + 1;
  auto decoded = meshproto::decodeServerProbeReply(*reply);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(meshproto::endpointOf(*decoded), udp.localEndpoint());
  a.conn->send({{"type", "endpoints"}, {"endpoints", {"10.1.1.2:7000"}}});
  for (;;) {
    auto endpoints = nextEndpointsOf(a, b);
    ASSERT_TRUE(endpoints);
    if (*endpoints == json({"10.1.1.1:7000"})) continue;
    EXPECT_EQ(*endpoints, json({"10.1.1.2:7000"}));
    break;
  }
}

TEST(Probe, BadProbesGetNoAnswerWhileAGoodOneBehindThemDoes) {
  TestServer server;
  server.start();
  TestNode a(server.port());
  ASSERT_EQ(a.login("a", server.authkey())["type"], "welcome");
  TestKey stranger;
  UdpClient udp(server.port());
  const Bytes replayed = probe(a.key, a.key, 100, nowMillis());
  udp.send(replayed);
  ASSERT_TRUE(udp.recv());
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case cases[] = {
      {"replayed", replayed},
      {"an hour old", probe(a.key, a.key, 2, nowMillis() - 3600 * 1000)},
      {"a minute ahead", probe(a.key, a.key, 3, nowMillis() + 60 * 1000)},
      {"unregistered key", probe(stranger, stranger, 4, nowMillis())},
      {"forged signature", probe(stranger, a.key, 5, nowMillis())},
      {"cut short", Bytes(replayed.begin(), replayed.end() - 1)},
  };
  std::uint32_t good = 1000;
  for (const Case& c : cases) {
    udp.send(c.datagram);
    udp.send(probe(a.key, a.key, ++good, nowMillis()));
    auto reply = udp.recv();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(meshproto::decodeServerProbeReply(*reply)->nonce, nonceOf(good)) << c.name;
  }
}

TEST(Probe, OneSourceIsAnsweredAtABoundedRate) {
  TestServer server;
  server.start();
  TestNode a(server.port());
  ASSERT_EQ(a.login("a", server.authkey())["type"], "welcome");
  UdpClient udp(server.port());
  std::vector<Bytes> probes;
  for (std::uint32_t i = 0; i < 60; ++i) probes.push_back(probe(a.key, a.key, i, nowMillis()));
  auto start = std::chrono::steady_clock::now();
  for (const Bytes& p : probes) udp.send(p);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  int answered = 0;
  while (udp.recv(500ms)) ++answered;
  // A burst of 20, then 10 a second.
  EXPECT_GE(answered, 20);
  EXPECT_LE(answered, 20 + static_cast<int>(took.count() * 10) + 1);
}

}  // namespace
}  // namespace controltest
