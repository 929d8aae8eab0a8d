// meshnet-bench: figures of the mesh node on loopback, each next to the
// reference measured in the same run.
//
//   meshnet-bench [--bytes N] [--dials N] [--idle N]
//
// 1. Bulk throughput of one mesh stream, and of one raw loopback TCP stream
//    (same buffer sizes), in GB/s, and their ratio.
// 2. Dial latency, direct on loopback: p50, p99 and max over N dials (each
//    stream is dialled, accepted and closed).
// 3. Resident memory of N idle open streams, per stream and side.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "identity.h"
#include "meshnet/node.h"
#include "stream.h"
#include "tls.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBuf = 256 * 1024;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

long rssKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string runOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Raw TCP on loopback: one connection, one direction, same buffers.
double rawTCP(std::size_t bytes) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = ::accept(l, nullptr, nullptr);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto start = Clock::now();
  std::thread sender([&] {
    std::vector<char> buf(kBuf, 'x');
    for (std::size_t sent = 0; sent < bytes;) {
      ssize_t n = ::send(c, buf.data(), std::min(kBuf, bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
  });
  std::vector<char> buf(kBuf);
  std::size_t got = 0;
  for (ssize_t n; (n = ::read(s, buf.data(), buf.size())) > 0;) got += static_cast<std::size_t>(n);
  auto took = Clock::now() - start;
  sender.join();
  ::close(s);
  ::close(c);
  ::close(l);
  return static_cast<double>(got) / seconds(took) / 1e9;
}

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds of the mesh stream's sending and receiving threads, last run.
double sendCPU = 0, recvCPU = 0, meshWall = 0;

double meshStream(meshnet::Node& from, meshnet::Node& to, const std::string& addr,
                  std::size_t bytes) {
  auto l = to.listen("tcp", ":9");
  if (!l) return 0;
  auto c = from.dial(meshnet::Limit::after(10s), "tcp", addr + ":9");
  if (!c) return 0;
  auto s = (*l)->accept();
  if (!s) return 0;
  auto start = Clock::now();
  std::thread sender([&] {
    double cpu0 = threadCPU();
    std::vector<std::byte> buf(kBuf, std::byte{'x'});
    for (std::size_t sent = 0; sent < bytes; sent += kBuf) {
      if (!(*c)->write(std::span(buf.data(), std::min(kBuf, bytes - sent)))) break;
    }
    (void)(*c)->closeWrite();
    sendCPU = threadCPU() - cpu0;
  });
  double cpu0 = threadCPU();
  std::vector<std::byte> buf(kBuf);
  std::size_t got = 0;
  for (;;) {
    auto n = (*s)->read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  auto took = Clock::now() - start;
  recvCPU = threadCPU() - cpu0;
  meshWall = seconds(took);
  sender.join();
  (*l)->close();
  return static_cast<double>(got) / seconds(took) / 1e9;
}

// The reference for dial latency: TLS handshakes between sessions of the
// node's own settings over unix socket pairs, one thread per side for all
// rounds; the mean time per handshake in microseconds.
double handshakeOnly(int rounds) {
  auto a = meshnet::Identity::generate();
  auto b = meshnet::Identity::generate();
  auto sctx = meshnet::peerContext(*a, true);
  auto cctx = meshnet::peerContext(*b, false);
  if (!a || !b || !sctx || !cctx) return 0;
  const meshnet::KeyCheck any = [](const meshnet::PublicKey&) { return true; };
  std::vector<std::unique_ptr<meshnet::Stream>> servers, clients;
  for (int i = 0; i < rounds; ++i) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0) return 0;
    SSL* s = meshnet::newPeerSession(sctx->get(), &any);
    SSL* c = meshnet::newPeerSession(cctx->get(), &any);
    meshnet::attachSocket(s, ends[0]);
    meshnet::attachSocket(c, ends[1]);
    SSL_set_accept_state(s);
    SSL_set_connect_state(c);
    servers.push_back(std::make_unique<meshnet::Stream>(meshnet::net::Fd{ends[0]}, s));
    clients.push_back(std::make_unique<meshnet::Stream>(meshnet::net::Fd{ends[1]}, c));
  }
  auto start = Clock::now();
  std::thread server([&] {
    for (auto& s : servers) (void)s->handshake(meshnet::Limit::after(5s));
  });
  for (auto& c : clients) (void)c->handshake(meshnet::Limit::after(5s));
  server.join();
  return seconds(Clock::now() - start) * 1e6 / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = std::size_t{2} << 30;
  int dials = 10000, idle = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--bytes") bytes = std::stoull(argv[i + 1]);
    if (k == "--dials") dials = std::stoi(argv[i + 1]);
    if (k == "--idle") idle = std::stoi(argv[i + 1]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/meshnet-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string ctlState = dir + "/control";
  std::filesystem::create_directories(ctlState);
  int port = freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  const char* ctlArgs[] = {VESK_MESH_CONTROL_BIN,
                           "serve",
                           "--listen",
                           listen.c_str(),
                           "--state",
                           ctlState.c_str(),
                           "--allow-loopback-endpoints",
                           nullptr};
  pid_t ctl = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/control.log").c_str(), O_WRONLY | O_CREAT,
                                   0600);
  if (::posix_spawn(&ctl, ctlArgs[0], &fa, nullptr, const_cast<char**>(ctlArgs), environ) != 0) {
    std::fprintf(stderr, "cannot start the control server\n");
    return 1;
  }
  std::this_thread::sleep_for(300ms);
  auto key = [&] {
    return runOut(std::string(VESK_MESH_CONTROL_BIN) + " authkey --state " + ctlState);
  };
  auto cfg = [&](const char* name, std::string k) {
    meshnet::Config c;
    c.stateDir = dir + "/" + name;
    c.hostName = name;
    c.controlURL = "http://" + listen;
    c.authKey = std::move(k);
    c.endpointAddrs = {"127.0.0.1"};  // both nodes on this computer: loopback only
    return c;
  };
  meshnet::Node a(cfg("alpha", key())), b(cfg("beta", key()));
  auto sa = a.up(meshnet::Limit::after(20s));
  auto sb = b.up(meshnet::Limit::after(20s));
  if (!sa || !sb) {
    std::fprintf(stderr, "up failed: %s\n", (!sa ? sa.error() : sb.error()).message.c_str());
    ::kill(ctl, SIGKILL);
    return 1;
  }
  for (int i = 0; i < 500; ++i) {
    auto st = b.status(meshnet::Limit::after(1s));
    if (st && st->peers.size() == 1 && !st->peers[0].endpoints.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  const std::string target = sa->self.addrs[0];

  // 1. Throughput, reference first, then the mesh stream, then the reference again.
  double raw1 = rawTCP(bytes);
  double mesh = meshStream(b, a, target, bytes);
  double raw2 = rawTCP(bytes);
  double raw = std::max(raw1, raw2);
  std::printf(
      "throughput  raw loopback TCP %.2f GB/s (best of %.2f, %.2f); mesh stream %.2f GB/s; ratio "
      "%.2f\n",
      raw, raw1, raw2, mesh, mesh / raw);
  std::printf("            mesh stream threads busy: sender %.0f%%, receiver %.0f%% of the time\n",
              100 * sendCPU / meshWall, 100 * recvCPU / meshWall);

  // 2. Dial latency.
  {
    auto l = a.listen("tcp", ":7");
    std::thread acceptor([&] {
      for (;;) {
        auto s = (*l)->accept();
        if (!s) return;
        (*s)->close();
      }
    });
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(dials));
    int failed = 0;
    for (int i = 0; i < dials; ++i) {
      auto start = Clock::now();
      auto c = b.dial(meshnet::Limit::after(10s), "tcp", target + ":7");
      auto took = Clock::now() - start;
      if (!c) {
        ++failed;
        continue;
      }
      us.push_back(seconds(took) * 1e6);
      (*c)->close();
    }
    (*l)->close();
    acceptor.join();
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) {
      return us.empty() ? 0 : us[static_cast<std::size_t>(p * (us.size() - 1))];
    };
    std::printf("dial        %zu direct dials: p50 %.0f us, p99 %.0f us, max %.0f us, %d failed\n",
                us.size(), pct(0.5), pct(0.99), us.empty() ? 0 : us.back(), failed);
    std::printf("            reference: bare TLS handshakes with the same settings, %.0f us each\n",
                handshakeOnly(1000));
  }

  // 3. Idle streams.
  {
    auto l = a.listen("tcp", ":8");
    std::vector<meshnet::ConnPtr> keep;
    keep.reserve(static_cast<std::size_t>(idle) * 2);
    // One stream first, so that one-off allocations are not counted.
    auto warm = b.dial(meshnet::Limit::after(10s), "tcp", target + ":8");
    auto warmS = (*l)->accept();
    std::this_thread::sleep_for(200ms);
    long before = rssKiB();
    for (int i = 0; i < idle; ++i) {
      auto c = b.dial(meshnet::Limit::after(10s), "tcp", target + ":8");
      if (!c) break;
      auto s = (*l)->accept();
      if (!s) break;
      keep.push_back(std::move(*c));
      keep.push_back(std::move(*s));
    }
    std::this_thread::sleep_for(200ms);
    long after = rssKiB();
    std::size_t pairs = keep.size() / 2;
    std::printf(
        "idle        %zu open streams (both ends in this process): %+ld KiB resident, "
        "%.1f KiB per stream and side\n",
        pairs, after - before,
        pairs ? static_cast<double>(after - before) / static_cast<double>(2 * pairs) : 0.0);
    keep.clear();
    (*l)->close();
  }
  a.close();
  b.close();
  ::kill(ctl, SIGTERM);
  ::waitpid(ctl, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
