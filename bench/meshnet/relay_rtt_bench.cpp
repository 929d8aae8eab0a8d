// relay-rtt-bench: the round trip of small messages between two nodes
// through the control server's relay, against the direct path's round trip
// in the same run (goal: at most 2x).
//
//   relay-rtt-bench [--trips N] [--bytes N]
//
// Two control servers on loopback, two nodes on each. The first server
// passes the nodes' loopback endpoints on, so its pair talks directly; the
// second drops them (no --allow-loopback-endpoints), so its pair has no
// direct path and its session's datagrams go through the relay connections.
// On each pair one stream carries N messages of the given size, each echoed
// back before the next goes. Each variant runs three times, the two taking
// turns; the medians of the runs' p50, p99 and mean count.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "meshnet/node.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::ControlServer;

// Two nodes of one server, an echo service on the first and one stream to
// it from the second.
struct Pair {
  std::unique_ptr<meshnet::Node> a, b;
  meshnet::ListenerPtr listener;
  meshnet::ConnPtr client;
  std::thread echo;
  std::string path;  // how the stream goes: "direct" or the relay's name

  ~Pair() {
    if (client) client->close();
    if (listener) listener->close();
    if (a) a->close();
    if (echo.joinable()) echo.join();
    if (b) b->close();
  }
};

std::optional<std::string> joinKey(const ControlServer& s) {
  for (int i = 0; i < 200; ++i) {
    std::string k = s.authkey();
    if (!k.empty()) return k;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

meshproto::Result<std::unique_ptr<Pair>> makePair(const ControlServer& s, const std::string& dir) {
  auto p = std::make_unique<Pair>();
  if (!s.listening()) {
    return meshproto::fail("the control server does not listen on " + s.listenAddr() + ": " +
                           s.lastLogLine());
  }
  for (auto [node, name] : {std::pair{&p->a, "alpha"}, std::pair{&p->b, "beta"}}) {
    auto key = joinKey(s);
    if (!key) return meshproto::fail("the control server made no join key");
    *node = std::make_unique<meshnet::Node>(bench::loopbackNode(dir, name, s.url(), *key));
    if (auto st = (*node)->up(meshnet::Limit::after(20s)); !st) {
      return std::unexpected(st.error());
    }
  }
  auto sa = p->a->status(meshnet::Limit::after(5s));
  if (!sa) return std::unexpected(sa.error());
  const std::string target = sa->self.addrs[0] + ":7";
  for (int i = 0; i < 500; ++i) {
    auto st = p->b->status(meshnet::Limit::after(1s));
    if (st && st->peers.size() == 1 && st->peers[0].online) break;
    std::this_thread::sleep_for(10ms);
  }
  auto l = p->a->listen("tcp", ":7");
  if (!l) return std::unexpected(l.error());
  p->listener = std::move(*l);
  p->echo = std::thread([l = p->listener.get()] {
    auto stream = l->accept();
    if (!stream) return;
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      auto n = (*stream)->read(buf);
      if (!n || *n == 0 || !(*stream)->write(std::span(buf.data(), *n))) break;
    }
    (*stream)->close();
  });
  auto c = p->b->dial(meshnet::Limit::after(20s), "tcp", target);
  if (!c) return std::unexpected(c.error());
  p->client = std::move(*c);
  auto st = p->b->status(meshnet::Limit::after(5s));
  if (!st || st->peers.empty()) return meshproto::fail("no status after the dial");
  p->path = st->peers[0].relay.empty() ? "direct" : "relay " + st->peers[0].relay;
  return p;
}

struct Trips {
  double p50 = 0, p99 = 0, mean = 0;  // microseconds
  int failed = 0;
};

Trips roundTrips(meshnet::Conn& c, int trips, std::size_t bytes) {
  std::vector<std::byte> out(bytes, std::byte{'r'}), in(bytes);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(trips));
  Trips t;
  for (int i = 0; i < trips; ++i) {
    auto start = Clock::now();
    if (!c.write(out)) {
      ++t.failed;
      break;
    }
    std::size_t got = 0;
    while (got < bytes) {
      auto n = c.read(std::span(in.data() + got, bytes - got));
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got < bytes || in != out) {
      ++t.failed;
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    for (double u : us) t.mean += u / static_cast<double>(us.size());
    t.p50 = us[us.size() / 2];
    t.p99 = us[static_cast<std::size_t>(0.99 * static_cast<double>(us.size() - 1))];
  }
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int trips = 1000;
  std::size_t bytes = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--trips") trips = std::stoi(argv[i + 1]);
    if (k == "--bytes") bytes = std::stoull(argv[i + 1]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/relay-rtt-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  int rc = 0;
  {
    ControlServer direct(dir + "/direct", true), relayed(dir + "/relayed", false);
    if (!direct.started() || !relayed.started()) {
      std::fprintf(stderr, "relay-rtt-bench: cannot start the control servers\n");
      return 1;
    }
    auto dp = makePair(direct, dir + "/direct-nodes");
    auto rp = makePair(relayed, dir + "/relayed-nodes");
    if (!dp || !rp) {
      std::fprintf(stderr, "relay-rtt-bench: %s\n",
                   (!dp ? dp.error() : rp.error()).message.c_str());
      rc = 1;
    } else if ((*dp)->path != "direct" || (*rp)->path == "direct") {
      std::fprintf(stderr, "relay-rtt-bench: the paths are %s and %s, not direct and relayed\n",
                   (*dp)->path.c_str(), (*rp)->path.c_str());
      rc = 1;
    } else {
      // A few trips each first: the sessions' windows and the relay's
      // connections are warm before anything counts.
      roundTrips(*(*dp)->client, 50, bytes);
      roundTrips(*(*rp)->client, 50, bytes);
      std::vector<double> d50, d99, dMean, r50, r99, rMean;
      int failed = 0;
      for (int run = 0; run < 3; ++run) {
        Trips d = roundTrips(*(*dp)->client, trips, bytes);
        Trips r = roundTrips(*(*rp)->client, trips, bytes);
        d50.push_back(d.p50);
        d99.push_back(d.p99);
        dMean.push_back(d.mean);
        r50.push_back(r.p50);
        r99.push_back(r.p99);
        rMean.push_back(r.mean);
        failed += d.failed + r.failed;
      }
      const double direct50 = median(d50), relay50 = median(r50);
      const double directMean = median(dMean), relayMean = median(rMean);
      std::printf("round trip of %zu-byte messages, %d a run, medians of 3 runs each\n", bytes,
                  trips);
      std::printf("  direct path        p50 %8.0f us  p99 %8.0f us  mean %8.0f us\n", direct50,
                  median(d99), directMean);
      std::printf("  through the relay  p50 %8.0f us  p99 %8.0f us  mean %8.0f us  (%s)\n", relay50,
                  median(r99), relayMean, (*rp)->path.c_str());
      std::printf("  ratio relay/direct p50 %.2fx, mean %.2fx (goal <= 2x)\n",
                  direct50 > 0 ? relay50 / direct50 : 0.0,
                  directMean > 0 ? relayMean / directMean : 0.0);
      if (failed > 0) {
        std::printf("  %d runs ended early: a message came back wrong or the stream broke\n",
                    failed);
        rc = 1;
      }
    }
  }
  std::filesystem::remove_all(dir);
  return rc;
}
