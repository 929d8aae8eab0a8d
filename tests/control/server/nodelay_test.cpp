// The server's TCP connections carry short lines and relay frames both ways:
// each goes out at once, not held back for the peer's acknowledgement of the
// one before. The test looks at the server's own end of the connection,
// which it borrows from the server's process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  const auto& x = reinterpret_cast<const sockaddr_in&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in&>(b);
  return x.sin_family == AF_INET && y.sin_family == AF_INET && x.sin_port == y.sin_port &&
         x.sin_addr.s_addr == y.sin_addr.s_addr;
}

// TCP_NODELAY of the server's end of the connection `fd` (a copy of its
// descriptor, by pidfd_getfd); nothing when it cannot be had.
std::optional<int> serverNoDelay(pid_t server, int fd, std::string& why) {
  sockaddr_storage mine{};
  socklen_t len = sizeof mine;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
  // By number: glibc 2.36's <sys/pidfd.h> declares these without C linkage.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
  if (pidfd < 0) {
    why = std::string("pidfd_open: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::optional<int> found;
  why = "no descriptor of the server has this connection";
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/fd")) {
    int target = std::stoi(entry.path().filename().string());
    int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (copy < 0) {
      why = std::string("pidfd_getfd: ") + std::strerror(errno);
      continue;
    }
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    if (::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
        sameAddress(peer, mine)) {
      int on = 0;
      socklen_t onLen = sizeof on;
      if (::getsockopt(copy, IPPROTO_TCP, TCP_NODELAY, &on, &onLen) == 0) found = on;
    }
    ::close(copy);
    if (found) break;
  }
  ::close(pidfd);
  return found;
}

TEST(NoDelay, TheServersEndOfANodesConnectionSendsSmallWritesAtOnce) {
  TestServer server;
  server.start();
  TestKey key;
  const json hellos[] = {
      {{"type", "hello"}, {"version", 1}, {"nodeKey", key.publicHex()}},
      {{"type", "relay-hello"}, {"version", 2}, {"nodeKey", key.publicHex()}},
  };
  for (const json& first : hellos) {
    LineConn c(server.port());
    c.send(first);
    ASSERT_TRUE(c.recv()) << first;  // the server has the connection
    std::string why;
    auto on = serverNoDelay(server.pid(), c.fd(), why);
    if (!on && why.find("Operation not permitted") != std::string::npos) {
      GTEST_SKIP() << "may not borrow the server's descriptors: " << why;
    }
    ASSERT_TRUE(on) << why;
    EXPECT_NE(*on, 0) << first;
  }
}

}  // namespace
}  // namespace controltest
