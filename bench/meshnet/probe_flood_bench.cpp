// probe-flood-bench: a node's echo round trip while outsiders flood its UDP
// port with forged peer probes, next to the same echo without the flood in
// the same run.
//
//   probe-flood-bench [--echoes N] [--sources N] [--threads N]
//
// Two nodes on loopback, joined to a local control server; beta holds one
// stream to alpha's echo and times N round trips of 64 bytes. Then
// `threads` threads send alpha peer probes that name beta as sender and
// alpha as receiver (keys that anyone who saw one probe knows), with fresh
// nonces and no valid signature, from `sources` loopback ports at once, as
// fast as the system takes them, while beta times N more round trips.
// Prints p50 and p99 of both runs, their ratio and the flood's rate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "identity.h"
#include "meshnet/node.h"
#include "meshproto/udp_datagrams.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Percentiles {
  double p50 = 0, p99 = 0;
  std::size_t done = 0;
  std::string error;  // why the round trips stopped early
};

// Round trips of 64 bytes on the stream, in microseconds.
Percentiles echoes(meshnet::Conn& c, int n) {
  Percentiles r;
  std::vector<double> us;
  std::vector<std::byte> out(64, std::byte{'e'}), in(64);
  for (int i = 0; i < n && r.error.empty(); ++i) {
    auto start = Clock::now();
    if (auto w = c.write(out); !w) {
      r.error = w.error().message;
      break;
    }
    for (std::size_t got = 0; got < in.size();) {
      auto rd = c.read(std::span(in).subspan(got));
      if (!rd || *rd == 0) {
        r.error = rd ? "end of stream" : rd.error().message;
        break;
      }
      got += *rd;
    }
    if (r.error.empty()) {
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::sort(us.begin(), us.end());
  r.done = us.size();
  if (us.empty()) return r;
  r.p50 = us[us.size() / 2];
  r.p99 = us[static_cast<std::size_t>(0.99 * static_cast<double>(us.size() - 1))];
  return r;
}

// Forged probes to port from `sources` sockets until stop; counts what went out.
void flood(int port, const meshnet::PublicKey& from, const meshnet::PublicKey& to, int sources,
           const std::atomic<bool>& stop, std::atomic<std::uint64_t>& sent) {
  std::vector<int> fds;
  for (int i = 0; i < sources; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      fds.push_back(fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  meshproto::PeerProbe p;
  p.from = from;
  p.to = to;
  p.sentTo.family = 4;
  p.sentTo.addr = {127, 0, 0, 1};
  p.sentTo.port = static_cast<std::uint16_t>(port);
  constexpr int kBatch = 32;
  std::vector<std::vector<std::uint8_t>> probes(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  std::uint64_t count = 0;
  for (std::size_t round = 0; !stop.load(std::memory_order_relaxed) && !fds.empty(); ++round) {
    for (int i = 0; i < kBatch; ++i) {
      RAND_bytes(p.nonce.data(), static_cast<int>(p.nonce.size()));
      probes[static_cast<std::size_t>(i)] = meshproto::encodePeerProbe(p);
      iov[static_cast<std::size_t>(i)] = {probes[static_cast<std::size_t>(i)].data(),
                                          probes[static_cast<std::size_t>(i)].size()};
      msgs[static_cast<std::size_t>(i)] = {};
      msgs[static_cast<std::size_t>(i)].msg_hdr.msg_name = &dst;
      msgs[static_cast<std::size_t>(i)].msg_hdr.msg_namelen = sizeof dst;
      msgs[static_cast<std::size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<std::size_t>(i)];
      msgs[static_cast<std::size_t>(i)].msg_hdr.msg_iovlen = 1;
    }
    int n = ::sendmmsg(fds[round % fds.size()], msgs.data(), kBatch, 0);
    if (n > 0) count += static_cast<std::uint64_t>(n);
  }
  sent += count;
  for (int fd : fds) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int n = 5000, sources = 128, threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--echoes") n = std::stoi(argv[i + 1]);
    if (k == "--sources") sources = std::stoi(argv[i + 1]);
    if (k == "--threads") threads = std::stoi(argv[i + 1]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/probe-flood-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  bench::ControlServer ctl(dir + "/control", true);
  if (!ctl.started()) {
    std::fprintf(stderr, "cannot start the control server\n");
    return 1;
  }
  std::this_thread::sleep_for(300ms);
  auto cfg = [&](const std::string& name) {
    return bench::loopbackNode(dir, name, ctl.url(), ctl.authkey());
  };
  int rc = 1;
  {
    meshnet::Node a(cfg("alpha")), b(cfg("beta"));
    auto sa = a.up(meshnet::Limit::after(20s));
    auto sb = b.up(meshnet::Limit::after(20s));
    auto ka = meshnet::Identity::loadOrCreate(dir + "/alpha");
    auto kb = meshnet::Identity::loadOrCreate(dir + "/beta");
    int portA = 0;
    for (int i = 0; i < 500 && sa && sb && portA == 0; ++i) {
      auto st = b.status(meshnet::Limit::after(1s));
      if (st && st->peers.size() == 1 && !st->peers[0].endpoints.empty()) {
        const std::string& e = st->peers[0].endpoints[0];
        portA = std::atoi(e.c_str() + e.rfind(':') + 1);
      }
      if (portA == 0) std::this_thread::sleep_for(10ms);
    }
    auto l = sa ? a.listen("tcp", ":7") : meshproto::Result<meshnet::ListenerPtr>();
    if (!sa || !sb || !ka || !kb || portA == 0 || !l) {
      std::fprintf(stderr, "set-up failed\n");
    } else {
      std::thread echo([&] {
        auto s = (*l)->accept();
        if (!s) return;
        std::vector<std::byte> buf(4096);
        for (;;) {
          auto r = (*s)->read(buf);
          if (!r || *r == 0 || !(*s)->write(std::span(buf.data(), *r))) return;
        }
      });
      auto c = b.dial(meshnet::Limit::after(10s), "tcp", sa->self.addrs[0] + ":7");
      if (c) {
        (void)echoes(**c, n / 10);  // warm up
        Percentiles quiet = echoes(**c, n);
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> sent{0};
        std::vector<std::thread> flooders;
        for (int t = 0; t < threads; ++t) {
          flooders.emplace_back(flood, portA, kb->publicKey(), ka->publicKey(),
                                std::max(1, sources / threads), std::cref(stop), std::ref(sent));
        }
        std::this_thread::sleep_for(200ms);
        auto start = Clock::now();
        Percentiles loud = echoes(**c, n);
        double took = std::chrono::duration<double>(Clock::now() - start).count() + 0.2;
        stop = true;
        for (auto& f : flooders) f.join();
        auto line = [&](const Percentiles& p) {
          std::printf("%zu of %d round trips: p50 %.0f us, p99 %.0f us%s%s\n", p.done, n, p.p50,
                      p.p99, p.error.empty() ? "" : "; then the stream failed: ", p.error.c_str());
        };
        std::printf("echo        without a flood: ");
        line(quiet);
        std::printf("            with %.0f forged probes/s from %d loopback ports: ",
                    static_cast<double>(sent.load()) / took, sources);
        line(loud);
        std::printf("            ratio p50 %.2f, p99 %.2f\n", loud.p50 / quiet.p50,
                    loud.p99 / quiet.p99);
        rc = loud.error.empty() ? 0 : 1;
        (*c)->close();
      }
      (*l)->close();
      echo.join();
    }
    a.close();
    b.close();
  }
  ctl.stop();
  std::filesystem::remove_all(dir);
  return rc;
}
