// meshnet-bench: figures of the mesh node on loopback, each next to the
// reference measured in the same run.
//
//   meshnet-bench [--bytes N] [--dials N] [--idle N]
//
// 1. Bulk throughput of one mesh stream, and of one raw loopback TCP stream
//    (same buffer sizes), in GB/s, and their ratio.
// 2. Dial latency, direct on loopback: p50, p99 and max over N dials on the
//    open session (each stream is dialled, accepted and closed), and p50 of
//    the first dial of a node that has no session yet.
// 3. Resident memory of N idle open streams, per stream and side, and of
//    idle sessions (connection and TLS state), per session and side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "identity.h"
#include "meshnet/node.h"
#include "quic/quic_conn.h"
#include "tls.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBuf = 256 * 1024;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The second field of statm is the resident size in pages, so it is scaled by the page size: with
// 4096-byte pages, 1000 pages give 4000 KiB. It covers the whole process, so callers take the
// difference of two readings.
long rssKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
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
  // One thread can connect and then accept, because the kernel completes the handshake from the
  // listen backlog without waiting for accept.
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = ::accept(l, nullptr, nullptr);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Connection setup stays outside the timing, as it does in meshStream.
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
  // Reads until the sender's shutdown shows up as a return of 0, so the time runs to the last byte
  // received rather than the last byte sent.
  for (ssize_t n; (n = ::read(s, buf.data(), buf.size())) > 0;) got += static_cast<std::size_t>(n);
  auto took = Clock::now() - start;
  sender.join();
  ::close(s);
  ::close(c);
  ::close(l);
  // The rate uses the bytes that arrived, in units of 1e9: 2147483648 bytes in one second print as
  // 2.15 GB/s.
  return static_cast<double>(got) / seconds(took) / 1e9;
}

// Counts only the calling thread's CPU time, so both readings of a difference must be taken on the
// same thread.
double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds of the mesh stream's sending and receiving threads, last run.
double sendCPU = 0, recvCPU = 0, meshWall = 0;

double meshStream(meshnet::Node& from, meshnet::Node& to, const std::string& addr,
                  std::size_t bytes) {
  // The listener must exist before the dial. A failed listen, dial or accept returns 0 as the
  // rate.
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
    // The counter advances by a full buffer even when the last write is shorter. With 300 KiB to
    // send, the writes are 256 KiB and 44 KiB, and the counter ends at 512 KiB.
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
    // The sender's closeWrite arrives here as a read of 0 bytes; a read error ends the loop in the
    // same way.
    if (!n || *n == 0) break;
    got += *n;
  }
  auto took = Clock::now() - start;
  recvCPU = threadCPU() - cpu0;
  meshWall = seconds(took);
  // The sender thread writes sendCPU, so the caller may read it only after this join.
  sender.join();
  (*l)->close();
  return static_cast<double>(got) / seconds(took) / 1e9;
}

// QUIC events of a bare connection: accepts any key, keeps nothing.
struct Quiet final : meshnet::quic::QuicEvents {
  // Set by onReady during a read or write of the connection, and polled by idleSessions to know
  // when to stop passing packets.
  bool ready = false;
  bool acceptPeerKey(const meshnet::PublicKey&) override { return true; }
  void onReady() override { ready = true; }
  void onStreamOpen(std::int64_t) override {}
  void onStreamData(std::int64_t, std::span<const std::uint8_t>, bool) override {}
  void onStreamAcked(std::int64_t, std::uint64_t) override {}
  void onStreamAbort(std::int64_t) override {}
  void onStreamClosed(std::int64_t) override {}
  void onStreamCredit(std::int64_t) override {}
  void onStreamsCredit() override {}
  void onNewCid(const std::string&) override {}
  void onRetiredCid(const std::string&) override {}
};

// Resident memory of n idle QUIC sessions (the engine's connection object
// with its TLS session, both ends in this process, packets passed in memory
// until both are ready): KiB per session and side.
double idleSessions(int n) {
  using namespace meshnet::quic;
  auto id = meshnet::Identity::generate();
  if (!id) return 0;
  auto creds = RawKeyCredentials::fromIdentity(*id);
  if (!creds) return 0;
  // The event sinks are declared before the connections that refer to them, so destruction in
  // reverse order ends the connections first. Each Pair lives on the heap, which keeps the sinks'
  // addresses fixed while the vector grows.
  struct Pair {
    Quiet ce, se;
    std::unique_ptr<QuicConn> c, s;
  };
  auto addr = [](int port) {
    return *meshnet::net::parseIPPort("127.0.0.1:" + std::to_string(port));
  };
  std::vector<std::unique_ptr<Pair>> pairs;
  // Taken after the identity and credentials exist, since all sessions share them and they should
  // not count towards any one session.
  long before = rssKiB();
  std::vector<std::uint8_t> buf(kMaxPacket);
  for (int i = 0; i < n; ++i) {
    auto p = std::make_unique<Pair>();
    // The two paths mirror each other: for i = 0 the client has ports 1000 and 9, the server 9 and
    // 1000. They only label the packets, as no socket is opened here.
    Path cp{addr(1000 + i), addr(9)}, sp{addr(9), addr(1000 + i)};
    auto c = QuicConn::client(**creds, cp, QuicLimits{}, p->ce);
    if (!c) return 0;
    p->c = std::move(*c);
    for (int round = 0; round < 20 && !(p->ce.ready && p->se.ready); ++round) {
      // The client goes first because the server object does not exist until the client has
      // produced a packet; until then the server's turn is skipped.
      for (bool fromClient : {true, false}) {
        QuicConn* from = fromClient ? p->c.get() : p->s.get();
        if (!from) continue;
        for (;;) {
          Path out;
          auto w = from->write(out, buf, -1, {}, false, false, nowTs());
          // Each side is drained until it has no packet to give, then the other side gets its
          // turn.
          if (w.kind != WriteResult::kPacket) break;
          std::span<const std::uint8_t> pkt(buf.data(), w.packetLen);
          // The first client packet creates the server connection and is then also fed to it by
          // the read below, like every later packet.
          if (fromClient && !p->s) {
            auto s = QuicConn::server(**creds, sp, pkt, QuicLimits{}, p->se);
            if (!s) return 0;
            p->s = std::move(*s);
          }
          QuicConn* to = fromClient ? p->s.get() : p->c.get();
          (void)to->read(fromClient ? sp : cp, pkt, nowTs());
        }
      }
    }
    // A pair that is not ready after 20 rounds voids the whole measurement with 0, so half-open
    // sessions never enter the average.
    if (!(p->ce.ready && p->se.ready)) return 0;
    pairs.push_back(std::move(p));
  }
  long after = rssKiB();
  // Each pair holds two connections, hence the factor 2: growth of 40000 KiB over 200 pairs is 100
  // KiB per session and side.
  return static_cast<double>(after - before) / (2.0 * n);
}

// Dials to a peer that this node has no session with yet: each round a
// new node joins, sees the target, and times its first dial.
std::vector<double> firstDials(const std::function<meshnet::Config(const std::string&)>& cfg,
                               meshnet::Node& target, const std::string& targetAddr, int rounds) {
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    // The node is local to the round, so every round dials without an existing session.
    meshnet::Node n(cfg("first" + std::to_string(i)));
    if (!n.up(meshnet::Limit::after(20s))) continue;
    // Both ends know each other from their peer lists.
    for (int w = 0; w < 500; ++w) {
      auto st = n.status(meshnet::Limit::after(1s));
      auto tt = target.status(meshnet::Limit::after(1s));
      // The new node must see alpha and beta. The target must see beta and the i + 1 nodes joined
      // so far, which is 2 + i: two in round 0, five in round 3.
      if (st && tt && st->peers.size() >= 2 && tt->peers.size() >= 2u + i) break;
      std::this_thread::sleep_for(10ms);
    }
    auto start = Clock::now();
    auto c = n.dial(meshnet::Limit::after(10s), "tcp", targetAddr);
    if (c) us.push_back(seconds(Clock::now() - start) * 1e6);
  }
  // The caller takes the middle element as the median, which needs sorted values.
  std::sort(us.begin(), us.end());
  return us;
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
  bench::ControlServer ctl(dir + "/control", true);
  if (!ctl.started()) {
    std::fprintf(stderr, "cannot start the control server\n");
    return 1;
  }
  std::this_thread::sleep_for(300ms);
  auto key = [&] { return ctl.authkey(); };
  auto cfg = [&](const std::string& name, std::string k) {
    return bench::loopbackNode(dir, name, ctl.url(), std::move(k));
  };
  meshnet::Node a(cfg("alpha", key())), b(cfg("beta", key()));
  auto sa = a.up(meshnet::Limit::after(20s));
  auto sb = b.up(meshnet::Limit::after(20s));
  if (!sa || !sb) {
    std::fprintf(stderr, "up failed: %s\n", (!sa ? sa.error() : sb.error()).message.c_str());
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
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) {
      return us.empty() ? 0 : us[static_cast<std::size_t>(p * (us.size() - 1))];
    };
    std::printf(
        "dial        %zu dials on the open session: p50 %.0f us, p99 %.0f us, max %.0f us, %d "
        "failed\n",
        us.size(), pct(0.5), pct(0.99), us.empty() ? 0 : us.back(), failed);
    auto first =
        firstDials([&](const std::string& name) { return cfg(name, key()); }, a, target + ":7", 20);
    std::printf(
        "            first dial (probe, handshake, stream) over %zu new nodes: p50 %.0f us\n",
        first.size(), first.empty() ? 0 : first[first.size() / 2]);
    (*l)->close();
    acceptor.join();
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
    std::printf("            %d idle sessions: %.1f KiB per session and side\n", 200,
                idleSessions(200));
  }
  a.close();
  b.close();
  ctl.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
