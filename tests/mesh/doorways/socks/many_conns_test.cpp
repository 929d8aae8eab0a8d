// Ten thousand connections at once through the doorway of a real `vesk-mesh
// up` to the forwards of three peers (a session carries at most 4096
// streams at once), each with bytes of its own and their checksum, while
// neither the doorway's node nor the forwarding nodes start a thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mesh_up.h"

namespace socks_test {
namespace {

constexpr int kConns = 10000;
constexpr int kPeers = 3;
constexpr std::size_t kBytes = 600;
constexpr int kBatch = 200;

// An echo service on its own epoll loop in a child process (the test's own
// descriptors go to the clients). Gives the port; the child ends at SIGTERM.
pid_t startEcho(int& port) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(l, reinterpret_cast<sockaddr*>(&a), len);
  ::listen(l, 4096);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(l);
    return pid;
  }
  int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = l;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  static char buf[65536];
  for (;;) {
    epoll_event evs[256];
    int n = ::epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == l) {
        int c;
        while ((c = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        ::close(fd);
        continue;
      }
      // A few hundred bytes: the socket's buffer always takes them.
      [[maybe_unused]] ssize_t w = ::send(fd, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL);
    }
  }
}

std::size_t threadsOf(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

std::string bytesOf(int i) {
  std::string s(kBytes, '\0');
  std::uint32_t x = 2654435761u * static_cast<std::uint32_t>(i + 1);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::uint64_t checksum(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

bool readExactly(int fd, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A doorway connection with its CONNECT request to peer:7 sent (greeting
// and request in one write); -1 on failure.
int openThrough(int doorPort, const std::string& peer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(doorPort));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = {5, 1, 0, 5, 1, 0, 3, static_cast<char>(peer.size())};
  req += peer;
  req += {0, 7};
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DoorwayAtScale, TenThousandConnectionsAtOnceTakeNoThread) {
  if (!meshNetwork::available()) GTEST_SKIP() << "vesk-mesh and vesk-mesh-control not built";
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < kConns + 500) GTEST_SKIP() << "the file limit is below " << kConns + 500;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  int echoPort = 0;
  pid_t echo = startEcho(echoPort);
  ASSERT_GT(echo, 0);
  struct EchoStop {
    pid_t pid;
    ~EchoStop() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } echoStop{echo};

  meshNetwork net;
  ASSERT_TRUE(net.ok());
  std::vector<meshNetwork::node*> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(&net.up("alpha" + std::to_string(p),
                            {"--forward", "7=127.0.0.1:" + std::to_string(echoPort)},
                            "network port 7"));
  }
  const int doorPort = freePort();
  auto& beta =
      net.up("beta", {"--socks", "127.0.0.1:" + std::to_string(doorPort)}, "SOCKS doorway on");
  ASSERT_FALSE(beta.ipv4.empty()) << readFile(beta.log);

  std::vector<int> fds(kConns, -1);
  auto finishBatch = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      std::string reply;
      ASSERT_TRUE(readExactly(fds[i], reply, 12)) << "connection " << i << "\n"
                                                  << readFile(beta.log);
      ASSERT_EQ(reply.substr(0, 4), std::string("\x05\x00\x05\x00", 4)) << "connection " << i;
      std::string b = bytesOf(i);
      ASSERT_EQ(::send(fds[i], b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
  };
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    }
  } closeAll{fds};

  // One connection through each peer first: the thread counts to hold.
  for (int i = 0; i < kPeers; ++i) {
    fds[i] = openThrough(doorPort, "alpha" + std::to_string(i % kPeers));
    ASSERT_GE(fds[i], 0);
  }
  finishBatch(0, kPeers);
  for (int i = 0; i < kPeers; ++i) {
    std::string back;
    ASSERT_TRUE(readExactly(fds[i], back, kBytes)) << back.size() << "\n"
                                                   << readFile(beta.log) << readFile(peers[i]->log);
    ASSERT_EQ(checksum(back), checksum(bytesOf(i)));
  }
  std::vector<std::size_t> before;
  before.push_back(threadsOf(beta.proc->pid()));
  for (auto* p : peers) before.push_back(threadsOf(p->proc->pid()));

  for (int from = kPeers; from < kConns; from += kBatch) {
    const int to = std::min(kConns, from + kBatch);
    for (int i = from; i < to; ++i) {
      fds[i] = openThrough(doorPort, "alpha" + std::to_string(i % kPeers));
      ASSERT_GE(fds[i], 0) << "connection " << i;
    }
    finishBatch(from, to);
  }
  // Every connection is open and carried at once now.
  std::vector<std::size_t> during;
  during.push_back(threadsOf(beta.proc->pid()));
  for (auto* p : peers) during.push_back(threadsOf(p->proc->pid()));
  EXPECT_EQ(during, before) << "threads of beta, then of each forwarding peer";

  int intact = 0;
  for (int i = kPeers; i < kConns; ++i) {
    std::string back;
    if (readExactly(fds[i], back, kBytes) && checksum(back) == checksum(bytesOf(i))) ++intact;
  }
  EXPECT_EQ(intact, kConns - kPeers);
}

}  // namespace
}  // namespace socks_test
