// Load figures of `vesk-mesh up`, measured on real processes on loopback:
//
//  1. Resident memory per idle forwarded connection: node alpha forwards a
//     port to a local service that holds every connection open and silent;
//     N connections are opened to it from node beta (DIAL over beta's local
//     socket). Alpha's and beta's VmRSS before and after, divided by N.
//  2. `vesk-mesh status` latency on alpha: p50/p99 over R runs of the real
//     command while the N connections carry data (the service streams to
//     every connection, the bench reads it all) against R runs while they
//     are idle, in alternating phases; the same for the bare STATUS request
//     on the local socket; and both on the node before any connection.
//
// Usage: mesh_load_bench [N=1000] [R=300] [RATE=100]
//   RATE: KiB/s that the service sends on each connection; 0 for as fast as
//   the machine goes (then the figure shows the machine's saturation too).
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mesh/serve/conn_table.h"
#include "mesh/serve/socket_conn.h"
#include "support/process.h"
#include "support/sockets.h"

using namespace mesh;
using Clock = std::chrono::steady_clock;

namespace {

// The load generator's threads stand back like the node's copying threads,
// so that the figures show the node and the command, not this program.
void niceThisThread() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string key(const std::string& state) {
  auto got = testing::runProgram({testing::controlBin(), "authkey", "--state", state});
  std::string k = got.out;
  while (!k.empty() && k.back() == '\n') k.pop_back();
  return k;
}

// A local service: holds every connection; in streaming mode writes to all of
// them as fast as they take it.
class HoldService {
 public:
  HoldService() {
    auto l = listenTCP("127.0.0.1:0");
    listener_ = std::move(*l);
    port = portOf(listener_->addr());
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c) return;
        std::lock_guard lock(mu_);
        conns_.push_back(std::move(*c));
      }
    });
  }
  ~HoldService() {
    stopStreaming();
    listener_->close();
    acceptor_.join();
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  // perConnKiBs: the rate per connection in KiB/s; 0 for as fast as it goes.
  void startStreaming(int threads, int perConnKiBs) {
    streaming_ = true;
    for (int t = 0; t < threads; ++t) {
      writers_.emplace_back([this, t, threads, perConnKiBs] {
        niceThisThread();
        std::vector<char> chunk(16 << 10, 'x');
        std::vector<meshnet::Conn*> mine;
        {
          std::lock_guard lock(mu_);
          for (std::size_t i = t; i < conns_.size(); i += threads) mine.push_back(conns_[i].get());
        }
        auto round = perConnKiBs > 0 ? std::chrono::microseconds(16'000'000 / perConnKiBs)
                                     : std::chrono::microseconds(0);
        auto next = Clock::now();
        while (streaming_) {
          for (auto* c : mine) {
            if (!streaming_) break;
            (void)c->write(std::as_bytes(std::span(chunk)));
          }
          next += round;
          if (perConnKiBs > 0) std::this_thread::sleep_until(next);
        }
      });
    }
  }
  void stopStreaming() {
    streaming_ = false;
    for (auto& w : writers_) w.join();
    writers_.clear();
  }
  int port = 0;

 private:
  std::shared_ptr<meshnet::Listener> listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<meshnet::ConnPtr> conns_;
  std::atomic<bool> streaming_{false};
  std::vector<std::thread> writers_;
};

struct Percentiles {
  double p50, p99;
};

void sample(int runs, const std::function<void()>& once, std::vector<double>& ms) {
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
}

Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 300;
  int rate = argc > 3 ? std::atoi(argv[3]) : 100;
  // Both nodes run on this computer: they offer each other loopback only.
  ::setenv("VESK_MESH_ADVERTISE", "127.0.0.1", 1);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  testing::TempDir dir("bench");
  HoldService service;
  int port = testing::freePort();
  std::string control = "http://127.0.0.1:" + std::to_string(port);
  testing::Background server(
      {testing::controlBin(), "serve", "--listen", "127.0.0.1:" + std::to_string(port), "--state",
       dir.path + "/ctl", "--allow-loopback-endpoints"},
      dir.path + "/ctl.log");
  server.waitForLog("listening");
  std::string ka = key(dir.path + "/ctl"), kb = key(dir.path + "/ctl");  // serve made the network
  std::string as = dir.path + "/a.sock", bs = dir.path + "/b.sock";
  testing::Background alpha({testing::meshBin(), "up", "--control", control, "--name", "alpha",
                             "--authkey", ka, "--state", dir.path + "/a", "--socket", as,
                             "--forward", "80=127.0.0.1:" + std::to_string(service.port)},
                            dir.path + "/a.log");
  testing::Background beta({testing::meshBin(), "up", "--control", control, "--name", "beta",
                            "--authkey", kb, "--state", dir.path + "/b", "--socket", bs},
                           dir.path + "/b.log");
  if (!alpha.waitForLog("network port 80") || !beta.waitForLog("on the network")) {
    std::fprintf(stderr, "nodes did not come up:\n%s\n%s\n", alpha.log().c_str(),
                 beta.log().c_str());
    return 1;
  }
  auto dialAlpha = [&]() -> meshnet::ConnPtr {
    auto c = dialUnix(bs);
    if (!c) return nullptr;
    testing::writeText(**c, "DIAL alpha:80\n");
    char ok[3];
    std::size_t got = 0;
    while (got < 3) {
      auto r = (*c)->read(std::as_writable_bytes(std::span(ok + got, 3 - got)));
      if (!r || *r == 0) return nullptr;
      got += *r;
    }
    return std::move(*c);
  };
  // Warm up: both nodes know each other and have one stream behind them.
  for (int i = 0; i < 200; ++i) {
    if (auto c = dialAlpha()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto statusCmd = [&] { testing::runProgram({testing::meshBin(), "status", "--socket", as}); };
  auto statusRaw = [&] {
    auto c = dialUnix(as);
    if (!c) {
      std::fprintf(stderr, "%s\n", c.error().message.c_str());
      return;
    }
    testing::writeText(**c, "STATUS\n");
    (void)testing::readAll(**c);
  };
  std::vector<double> nodeIdleCmd, nodeIdleRaw;
  sample(runs, statusCmd, nodeIdleCmd);
  sample(runs, statusRaw, nodeIdleRaw);

  long a0 = rssKiB(alpha.pid()), b0 = rssKiB(beta.pid());
  std::vector<meshnet::ConnPtr> conns;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto c = dialAlpha();
    if (!c) {
      std::fprintf(stderr, "connection %d failed\n", i);
      break;
    }
    conns.push_back(std::move(c));
  }
  double openSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  while (service.count() < conns.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long a1 = rssKiB(alpha.pid()), b1 = rssKiB(beta.pid());
  std::size_t k = conns.size();

  // Load: the service streams to every connection; the bench drains them all
  // (one blocking reader per connection).
  std::atomic<long long> drained{0};
  std::vector<std::thread> readers;
  for (auto& c : conns) {
    readers.emplace_back([&drained, conn = c.get()] {
      niceThisThread();
      std::vector<char> buf(16 << 10);
      for (;;) {
        auto r = conn->read(std::as_writable_bytes(std::span(buf)));
        if (!r || *r == 0) return;
        drained += static_cast<long long>(*r);
      }
    });
  }
  // Loaded and idle phases alternate, so that the other work of the machine
  // weighs on both alike.
  std::vector<double> idleCmdMs, idleRawMs, loadCmdMs, loadRawMs;
  const int phases = 10, perPhase = std::max(1, runs / phases);
  double loadSecs = 0;
  long long carried = 0;
  for (int ph = 0; ph < phases; ++ph) {
    service.startStreaming(4, rate);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long long before = drained;
    auto l0 = Clock::now();
    sample(perPhase, statusCmd, loadCmdMs);
    sample(perPhase, statusRaw, loadRawMs);
    loadSecs += std::chrono::duration<double>(Clock::now() - l0).count();
    carried += drained - before;
    service.stopStreaming();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sample(perPhase, statusCmd, idleCmdMs);
    sample(perPhase, statusRaw, idleRawMs);
  }
  double mibps = static_cast<double>(carried) / loadSecs / (1 << 20);
  Percentiles idleCmd = percentiles(idleCmdMs), idleRaw = percentiles(idleRawMs);
  Percentiles loadCmd = percentiles(loadCmdMs), loadRaw = percentiles(loadRawMs);
  Percentiles freshCmd = percentiles(nodeIdleCmd), freshRaw = percentiles(nodeIdleRaw);

  std::printf("connections held: %zu (opened in %.1f s)\n", k, openSecs);
  std::printf(
      "alpha (forwarding) RSS: %ld KiB idle node -> %ld KiB, %.1f KiB per connection (goal <= "
      "128)\n",
      a0, a1, static_cast<double>(a1 - a0) / static_cast<double>(k));
  std::printf("beta (dialling side) RSS: %ld KiB -> %ld KiB, %.1f KiB per connection\n", b0, b1,
              static_cast<double>(b1 - b0) / static_cast<double>(k));
  std::printf("load carried during the status runs: %.0f MiB/s over %zu connections (asked: %s)\n",
              mibps, k, rate > 0 ? (std::to_string(rate) + " KiB/s each").c_str() : "unlimited");
  std::printf(
      "before any connection: `vesk-mesh status` p50 %.2f p99 %.2f ms, STATUS request p50 %.2f p99 "
      "%.2f ms\n",
      freshCmd.p50, freshCmd.p99, freshRaw.p50, freshRaw.p99);
  std::printf(
      "`vesk-mesh status` on alpha, ms: idle p50 %.2f p99 %.2f | loaded p50 %.2f p99 %.2f | p99 "
      "ratio %.2f (goal <= 2)\n",
      idleCmd.p50, idleCmd.p99, loadCmd.p50, loadCmd.p99, loadCmd.p99 / idleCmd.p99);
  std::printf(
      "STATUS request on alpha's socket, ms: idle p50 %.2f p99 %.2f | loaded p50 %.2f p99 %.2f | "
      "p99 ratio %.2f\n",
      idleRaw.p50, idleRaw.p99, loadRaw.p50, loadRaw.p99, loadRaw.p99 / idleRaw.p99);
  for (auto& c : conns) c->close();
  for (auto& r : readers) r.join();
  if (auto e = alpha.exited()) std::fprintf(stderr, "alpha ended with status %d\n", *e);
  if (auto e = beta.exited()) std::fprintf(stderr, "beta ended with status %d\n", *e);
  std::string la = alpha.log();
  std::fprintf(stderr, "alpha's log ends: %s\n",
               la.substr(la.size() > 600 ? la.size() - 600 : 0).c_str());
  return 0;
}
