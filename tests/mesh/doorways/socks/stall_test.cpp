// Back-pressure from end to end: a client writes 1 GiB through the doorway
// of a real `vesk-mesh up` to a peer's forward whose service stops reading
// at first. The writer is held back, neither node's resident memory grows
// past the bound below while it waits, and once the service reads, every
// byte arrives intact. On the direct path and on the relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mesh_up.h"

namespace socks_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kTotal = 1ull << 30;
// What a stalled stream may hold in a node: the writer's send buffer
// (8 MiB) on one side, the stream's receive window (16 MiB at most) on the
// other, with room for the allocator's own. Far below the gigabyte. The
// sanitizers' shadow memory counts in a sanitized build's nodes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kBoundKiB = 4 * (32 << 10);
#else
constexpr long kBoundKiB = 32 << 10;
#endif

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The bytes of the transfer, from a seed, in pieces of any size.
struct Stream {
  std::uint64_t x = 88172645463325252ull;
  std::uint64_t sum = 0;
  void fill(char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(p + i, &x, std::min<std::size_t>(8, n - i));
    }
  }
};

std::uint64_t mix(std::uint64_t h, const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  return h;
}

int listenLoopback(int& port) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(l, reinterpret_cast<sockaddr*>(&a), len);
  ::listen(l, 4);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return l;
}

int connectThrough(int doorPort, const std::string& peer, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(doorPort));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  std::string req = {5, 1, 0, 5, 1, 0, 3, static_cast<char>(peer.size())};
  req += peer;
  req += {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char reply[12];
  std::size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (n <= 0) return -1;
    got += static_cast<std::size_t>(n);
  }
  if (reply[3] != 0) return -1;  // the CONNECT reply: succeeded
  return fd;
}

struct Case {
  const char* name;
  bool direct;
};

class Stall : public ::testing::TestWithParam<Case> {};

TEST_P(Stall, SlowReaderHoldsTheWriterBackWithinTheBoundAndGetsEveryByte) {
  if (!meshNetwork::available()) GTEST_SKIP() << "vesk-mesh and vesk-mesh-control not built";
  int sinkPort = 0;
  int sink = listenLoopback(sinkPort);
  meshNetwork net(GetParam().direct);
  ASSERT_TRUE(net.ok());
  auto& alpha =
      net.up("alpha", {"--forward", "9=127.0.0.1:" + std::to_string(sinkPort)}, "network port 9");
  const int doorPort = freePort();
  auto& beta =
      net.up("beta", {"--socks", "127.0.0.1:" + std::to_string(doorPort)}, "SOCKS doorway on");
  const long baseAlpha = rssKiB(alpha.proc->pid()), baseBeta = rssKiB(beta.proc->pid());

  int fd = connectThrough(doorPort, "alpha", 9);
  ASSERT_GE(fd, 0) << readFile(beta.log);
  int in = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(in, 0);
  ::close(sink);

  std::atomic<std::uint64_t> written{0};
  auto writer = std::async(std::launch::async, [&] {
    Stream s;
    std::vector<char> buf(256 << 10);
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint64_t done = 0; done < kTotal;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), kTotal - done));
      s.fill(buf.data(), n);
      h = mix(h, buf.data(), n);
      for (std::size_t off = 0; off < n;) {
        ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) return std::uint64_t{0};
        off += static_cast<std::size_t>(w);
        written += static_cast<std::uint64_t>(w);
      }
      done += n;
    }
    ::shutdown(fd, SHUT_WR);
    return h;
  });

  // The writer stops once every buffer on the way is full: no progress for
  // a second.
  std::uint64_t last = 0;
  auto still = Clock::now();
  long peakAlpha = 0, peakBeta = 0;
  for (auto end = Clock::now() + 60s; Clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    peakAlpha = std::max(peakAlpha, rssKiB(alpha.proc->pid()));
    peakBeta = std::max(peakBeta, rssKiB(beta.proc->pid()));
    if (written != last) {
      last = written;
      still = Clock::now();
    } else if (Clock::now() - still > 1s) {
      break;
    }
  }
  RecordProperty("heldBackAtKiB", std::to_string(written.load() >> 10));
  RecordProperty("alphaGrowthKiB", std::to_string(peakAlpha - baseAlpha));
  RecordProperty("betaGrowthKiB", std::to_string(peakBeta - baseBeta));
  EXPECT_LT(written.load(), kTotal / 8) << "the writer was not held back";
  EXPECT_LE(peakAlpha - baseAlpha, kBoundKiB) << "alpha: KiB over its start";
  EXPECT_LE(peakBeta - baseBeta, kBoundKiB) << "beta: KiB over its start";

  // The service reads now: everything arrives, in order.
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0, h = 1469598103934665603ull;
  for (;;) {
    ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    h = mix(h, buf.data(), static_cast<std::size_t>(n));
    got += static_cast<std::uint64_t>(n);
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(h, writer.get());
  ::close(in);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Paths, Stall,
                         ::testing::Values(Case{"Direct", true}, Case{"Relay", false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace socks_test
