// The doorway of a real `vesk-mesh up` on a real mesh: a control server, a
// node alpha that forwards its network ports 7 (an echo service) and 80 (an
// HTTP service) to loopback, and a node beta with the doorway. Clients of
// beta's doorway reach alpha's forwards by name or by mesh address.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "mesh_up.h"
#include "socks_cases.h"
#include "socks_support.h"

namespace socks_test {
namespace {

// How many lines of the log carry a message that begins with `message`
// (behind the 20 characters of date and time).
int count(const std::string& log, const std::string& message) {
  std::istringstream lines(readFile(log));
  int n = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.size() >= 20 && line.compare(20, message.size(), message) == 0) ++n;
  return n;
}

// Waits up to 10 s for the log to hold more than `before` such lines.
bool logged(const std::string& log, const std::string& message, int before) {
  for (int i = 0; i < 500; ++i) {
    if (count(log, message) > before) return true;
    ::usleep(20'000);
  }
  return false;
}

class UpDoorway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!meshNetwork::available()) return;
    echo_ = new loopbackService(loopbackService::echo);
    greeter_ = new loopbackService(loopbackService::greeter);
    http_ = new loopbackService(loopbackService::http);
    net_ = new meshNetwork;
    if (!net_->ok()) return;
    alpha_ = &net_->up("alpha",
                       {"--forward", "7=127.0.0.1:" + std::to_string(echo_->port()), "--forward",
                        "80=127.0.0.1:" + std::to_string(http_->port()), "--forward",
                        "25=127.0.0.1:" + std::to_string(greeter_->port())},
                       "network port 80");
    socksPort_ = freePort();
    beta_ = &net_->up("beta", {"--socks", "127.0.0.1:" + std::to_string(socksPort_)},
                      "SOCKS doorway on");
  }
  static void TearDownTestSuite() {
    delete net_;
    delete http_;
    delete greeter_;
    delete echo_;
  }
  void SetUp() override {
    if (!meshNetwork::available()) GTEST_SKIP() << "vesk-mesh and vesk-mesh-control not built";
    ASSERT_TRUE(net_->ok()) << "control server did not start";
    ASSERT_FALSE(alpha_->ipv4.empty()) << readFile(alpha_->log);
    ASSERT_FALSE(beta_->ipv4.empty()) << readFile(beta_->log);
  }

  static std::string doorway() { return "127.0.0.1:" + std::to_string(socksPort_); }

  static inline loopbackService* echo_ = nullptr;
  static inline loopbackService* greeter_ = nullptr;
  static inline loopbackService* http_ = nullptr;
  static inline meshNetwork* net_ = nullptr;
  static inline meshNetwork::node* alpha_ = nullptr;
  static inline meshNetwork::node* beta_ = nullptr;
  static inline int socksPort_ = 0;
};

TEST_F(UpDoorway, CurlReachesAPeerByNameAndByAddress) {
  struct curlCase {
    std::string option, host;
  };
  const curlCase cases[] = {
      {"--socks5-hostname", "alpha"},                   // type 3, host name
      {"--socks5-hostname", "ALPHA"},                   // any letter case
      {"--socks5-hostname", "alpha.mesh.internal"},     // full DNS name
      {"--socks5-hostname", "Alpha.Mesh.Internal."},    // with the final dot
      {"--socks5", alpha_->ipv4},                       // type 1
      {"--socks5", "[" + alpha_->ipv6 + "]"},           // type 4
      {"--socks5-hostname", "[" + alpha_->ipv6 + "]"},  // curl sends literals as such
  };
  for (const auto& c : cases) {
    auto r =
        run("curl -sS --max-time 20 " + c.option + " " + doorway() + " http://" + c.host + ":80/");
    EXPECT_EQ(r.status, 0) << c.option << " " << c.host;
    EXPECT_EQ(r.out, "through the doorway\n") << c.option << " " << c.host;
  }
}

TEST_F(UpDoorway, PySocksCarriesIpv6RequestWithHalfCloseBothWays) {
  std::string script =
      "import socket, socks\n"
      "s = socks.socksocket()\n"
      "s.set_proxy(socks.SOCKS5, '127.0.0.1', " +
      std::to_string(socksPort_) + ")\ns.connect(('" + alpha_->ipv6 +
      "', 7))\n"
      "s.sendall(b'x' * 300000)\n"
      "s.shutdown(socket.SHUT_WR)\n"
      "got = b''\n"
      "while True:\n"
      "    b = s.recv(65536)\n"
      "    if not b: break\n"
      "    got += b\n"
      "print(len(got), got == b'x' * 300000)\n";
  auto r = run("/usr/bin/python3 -c \"$(cat <<'EOF'\n" + script + "EOF\n)\"");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "300000 True\n");
}

// Pieces of odd sizes around the stream's chunks, each echoed before the
// next goes, so that every piece is sent (and mostly acknowledged) while the
// buffers it went into are part full; after the client's half-close the
// echo ends too, and every byte came back in order.
TEST_F(UpDoorway, EchoedPiecesOfOddSizesComeBackWholeAcrossHalfClose) {
  int fd = connectTo("127.0.0.1", socksPort_);
  ASSERT_GE(fd, 0);
  timeval limit{30, 0};  // a lost byte fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sendAll(fd, kGreeting + connectByName("alpha", 7), false);
  ASSERT_EQ(readN(fd, kMethodOK.size() + reply(0).size()), kMethodOK + reply(0));
  std::uint32_t x = 12345;
  for (std::size_t n : {1, 4095, 4097, 65535, 65536, 65537, 3, 200001, 17, 262145}) {
    std::string piece(n, '\0');
    for (auto& c : piece) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    sendAll(fd, piece, false);
    ASSERT_TRUE(readN(fd, n) == piece) << "piece of " << n << " bytes";
  }
  sendAll(fd, "end", true);
  EXPECT_EQ(readAll(fd), "end");
  ::close(fd);
}

TEST_F(UpDoorway, PeerThatHalfClosesFirstStillHearsTheClient) {
  int fd = connectTo("127.0.0.1", socksPort_);
  ASSERT_GE(fd, 0);
  sendAll(fd, kGreeting + connectByName("alpha", 25), false);
  EXPECT_EQ(readAll(fd), kMethodOK + reply(0) + "hello");  // the peer's end of stream
  sendAll(fd, "after the end", true);
  EXPECT_EQ(greeter_->received("after the end"), "after the end");
  ::close(fd);
}

TEST_F(UpDoorway, BytesSentBeforeTheReplyReachThePeer) {
  struct rawCase {
    std::string address;  // address type and address
  };
  std::array<int, 4> a4{};
  std::sscanf(alpha_->ipv4.c_str(), "%d.%d.%d.%d", &a4[0], &a4[1], &a4[2], &a4[3]);
  const rawCase cases[] = {
      {bytes({3, 5}) + "alpha"},
      {bytes({1, a4[0], a4[1], a4[2], a4[3]})},
      // alpha's IPv4 address in its IPv4-mapped IPv6 form
      {bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a4[0], a4[1], a4[2], a4[3]})},
  };
  for (const auto& c : cases) {
    int fd = connectTo("127.0.0.1", socksPort_);
    ASSERT_GE(fd, 0);
    sendAll(fd, kGreeting + bytes({5, 1, 0}) + c.address + bytes({0, 7}) + "early bytes", true);
    EXPECT_EQ(readAll(fd), kMethodOK + reply(0) + "early bytes");
    ::close(fd);
  }
}

TEST_F(UpDoorway, RefusalsGetTheirRepliesAndLogLinesAndTheDoorwayGoesOn) {
  for (const auto& c : kRefusals) {
    int before = count(beta_->log, c.log);
    int fd = connectTo("127.0.0.1", socksPort_);
    ASSERT_GE(fd, 0);
    sendAll(fd, c.sent, true);
    EXPECT_EQ(readAll(fd), c.answer) << c.name;
    ::close(fd);
    EXPECT_TRUE(logged(beta_->log, c.log, before)) << c.name << "\n" << readFile(beta_->log);
  }
}

TEST_F(UpDoorway, UnreachableTargetsGetHostUnreachableAndALogLine) {
  struct unreachable {
    std::string host;
    int port;
    std::string log;
  };
  const unreachable cases[] = {
      {"nosuch", 80, "vesk-mesh socks: nosuch:80: no computer named \"nosuch\" on this network"},
      {"beta", 80, "vesk-mesh socks: beta:80: no computer named \"beta\" on this network"},
      {"alpha", 81, "vesk-mesh socks: alpha:81: "},  // then the dial's refusal
  };
  for (const auto& c : cases) {
    int before = count(beta_->log, c.log);
    int fd = connectTo("127.0.0.1", socksPort_);
    sendAll(fd, kGreeting + connectByName(c.host, c.port), true);
    EXPECT_EQ(readAll(fd), kMethodOK + reply(4)) << c.host;
    ::close(fd);
    EXPECT_TRUE(logged(beta_->log, c.log, before)) << c.host << "\n" << readFile(beta_->log);
  }
}

}  // namespace
}  // namespace socks_test
