// The kernel's steering of datagrams among the loops' sockets of one port:
// each QUIC datagram reaches the socket of the loop that its destination ID
// names, whether the peer set the fixed bit or greased it, so that no loop
// reads another's datagrams and wakes it to hand them on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "meshproto/udp_datagrams.h"
#include "quic/udp_socket.h"

namespace {

using meshnet::quic::UdpSocket;
constexpr std::size_t kLoops = 4;

// A datagram of `size` bytes beginning with `first`, whose ID byte (at 1
// for a short header, 6 for a long one) is `id`.
std::vector<std::uint8_t> datagram(std::uint8_t first, std::uint8_t id, std::size_t size = 40) {
  std::vector<std::uint8_t> d(size, 0x5a);
  d.at(0) = first;
  d.at((first & 0x80) ? 6 : 1) = id;
  return d;
}

// Which socket got one datagram, waiting up to 5 s; -1 for none.
int receiver(const std::vector<UdpSocket>& socks) {
  std::vector<pollfd> fds;
  for (const auto& s : socks) fds.push_back({s.fd(), POLLIN, 0});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      std::uint8_t buf[2048];
      (void)::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      return static_cast<int>(i);
    }
  }
  return -1;
}

TEST(UdpSteering, QuicDatagramsReachTheLoopTheirIdNamesGreasedOrNotAndProbesTheFirst) {
  std::vector<UdpSocket> socks;
  auto first = UdpSocket::open(AF_INET, 0);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->allowSharing());
  const int port = first->port();
  socks.push_back(std::move(*first));
  for (std::size_t i = 1; i < kLoops; ++i) {
    auto s = UdpSocket::open(AF_INET, port, true);
    ASSERT_TRUE(s) << s.error().message;
    socks.push_back(std::move(*s));
  }
  if (auto ok = socks[0].steerByConnectionId(kLoops); !ok) {
    GTEST_SKIP() << ok.error().message;
  }
  int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(out, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    int loop;
  };
  const Case cases[] = {
      {"long header", datagram(0xc3, 6), 2},
      {"short header", datagram(0x47, 5), 1},
      {"short header, fixed bit greased", datagram(0x0c, 3), 3},
      {"short header, greased, low first byte", datagram(0x01, 7), 3},
      {"peer probe", datagram(0x03, 1, meshproto::kPeerProbeBytes), 0},
      {"short header that begins as a probe", datagram(0x04, 1), 0},
      {"too short for its ID", {0xc0, 1, 2}, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::sendto(out, c.bytes.data(), c.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(c.bytes.size()));
    EXPECT_EQ(receiver(socks), c.loop) << c.what;
  }
  ::close(out);
}

}  // namespace
