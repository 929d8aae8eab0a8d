#include "scaling_runs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <semaphore>
#include <span>

#include "bench_server.h"
#include "bench_support.h"
#include "control/base/crypto.h"
#include "control/store/store.h"
#include "sim_fleet.h"

namespace controlbench {

namespace {

using Clock = std::chrono::steady_clock;

// How long no list or delta must come for the lists to count as settled.
constexpr std::chrono::milliseconds kQuiet{300};

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct RunDir {
  std::string path;
  explicit RunDir(const std::string& parent, const std::string& name) {
    path = parent + "/" + name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~RunDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::unique_ptr<control::Store> openBenchStore(const std::string& stateDir,
                                               const std::string& url) {
  auto store = control::openStore({stateDir, url}, true);
  if (!store) fatal("opening the store: " + store.error().message);
  return std::move(*store);
}

std::string addKey(control::Store& store, const std::string& secret, bool reusable) {
  control::JoinKeyKind kind;
  kind.reusable = reusable;
  if (auto r = store.addJoinKey(control::sha256Hex(secret), kind); !r) {
    fatal("adding a join key: " + r.error().message);
  }
  return secret;
}

// The servers of one run, all on one store.
struct Servers {
  std::vector<std::unique_ptr<ServerProcess>> procs;
  Servers(const std::string& binary, const std::string& dir, const std::string& url, int count) {
    for (int i = 0; i < count; ++i) {
      ServerLaunch setup;
      setup.binary = binary;
      // On SQLite the servers share the first one's state folder.
      setup.stateDir = dir + "/server" + std::to_string(url.empty() ? 0 : i);
      setup.log = dir + "/server" + std::to_string(i) + ".log";
      setup.storeUrl = url;
      // The fleet connects from loopback all at once and announces loopback
      // endpoints; while a server is busy with the set-up's lists, logins
      // may wait long.
      setup.extraArgs = {"--allow-loopback-endpoints", "--max-unauthenticated", "1000000",
                         "--login-timeout", "10m"};
      procs.push_back(std::make_unique<ServerProcess>(setup));
    }
  }
  std::vector<int> ports() const {
    std::vector<int> p;
    for (const auto& s : procs) p.push_back(s->port());
    return p;
  }
  double cpuMsTotal() const {
    double ms = 0;
    for (const auto& s : procs) ms += cpuMs(s->pid());
    return ms;
  }
};

}  // namespace

namespace {

// Joins `nodes` nodes and waits for every list to show them all; gives the
// time it took. The set-up costs every node at least one list of every node
// (O(N²) bytes). Nodes join in waves, each wave's nodes holding their first
// list before the next wave starts, so that the lists in flight stay within
// the kernel's socket memory; the lists to the others of a wave's joins are
// coalesced.
double setUpNetwork(Fleet& fleet, std::size_t nodes, std::size_t wave, const std::string& joinKey) {
  auto start = Clock::now();
  for (std::size_t i = 0; i < nodes; ++i) {
    Fleet::NodeSetup node;
    node.joinKey = joinKey;
    fleet.add(node);
    if ((i + 1) % wave != 0 && i + 1 != nodes) continue;
    fleet.waitUntil(
        [&fleet] {
          for (Sim* s : fleet.sims())
            if (!s->welcomed || s->lists == 0) return false;
          return true;
        },
        "the set-up's logins");
    if ((i + 1) % 2000 == 0) {
      std::fprintf(stderr, "  set-up: %zu nodes logged in after %.1f s\n", i + 1,
                   secondsSince(start));
    }
  }
  fleet.waitUntil([&] { return fleet.settled(nodes, nodes - 1); },
                  "every node's list to show all " + std::to_string(nodes) + " nodes");
  // With several servers, sessions reach the other server's nodes after
  // the registrations they follow: the set-up ends when the lists are still.
  fleet.waitUntil([&fleet] { return fleet.quietFor(kQuiet); }, "the set-up's lists to end");
  return secondsSince(start);
}

struct JoinSample {
  double ms = 0;  // from the joiner's connect until the last other node saw it
  double serverCpuMs = 0;
  double toOthers = 0, toJoiner = 0, recordBytes = 0;
  std::uint64_t lists = 0, deltas = 0;  // to the others
};

// One more node joins through the first server; measured until every
// other node's view shows it and the lists are still.
JoinSample measureJoin(Fleet& fleet, const Servers& servers, const std::string& joinKey) {
  JoinSample j;
  std::size_t before = fleet.sims().size();
  double cpu0 = servers.cpuMsTotal();
  Traffic t0 = fleet.traffic();
  Fleet::NodeSetup node;
  node.joinKey = joinKey;
  node.server = 0;
  node.named = [&fleet](const std::string& k) { fleet.setTarget(k); };
  Sim& joiner = fleet.add(node);
  auto others = [&fleet, before] { return std::span<Sim* const>(fleet.sims().data(), before); };
  fleet.waitUntil(
      [&] {
        for (Sim* s : others())
          if (!s->sawTarget) return false;
        return true;
      },
      "every node to see the joining node");
  std::int64_t last = joiner.connectedAtNs;
  for (Sim* s : others()) last = std::max(last, s->sawAtNs.load());
  j.ms = static_cast<double>(last - joiner.connectedAtNs) / 1e6;
  fleet.waitUntil([&] { return fleet.settled(before + 1, before) && fleet.quietFor(kQuiet); },
                  "the lists to settle after a join");
  j.serverCpuMs = servers.cpuMsTotal() - cpu0;
  Traffic dt = fleet.traffic() - t0;
  j.toJoiner = static_cast<double>(joiner.bytesIn.load());
  j.toOthers = static_cast<double>(dt.bytes()) - j.toJoiner;
  j.lists = dt.lists - joiner.lists.load();
  j.deltas = dt.deltas - joiner.deltasIn.load();
  j.recordBytes = static_cast<double>(joiner.recordBytes.load());
  fleet.setTarget("");
  for (Sim* s : fleet.sims()) s->sawTarget = false;
  return j;
}

}  // namespace

FanoutFigures runFanout(const FanoutSetup& setup) {
  RunDir dir(setup.workDir, "fanout");
  std::string url = setup.store.fresh ? setup.store.fresh("fanout") : std::string();
  std::string joinKey = "bench-fanout-key";
  {
    // The servers' first state folder holds the SQLite store; with
    // PostgreSQL each has its own folder for its files.
    auto store = openBenchStore(dir.path + "/server0", url);
    addKey(*store, joinKey, true);
  }
  Servers servers(setup.binary, dir.path, url, setup.servers);
  Fleet fleet(servers.ports(), setup.threads);
  fleet.setDeltas(setup.deltas);
  FanoutFigures f;
  f.setupSeconds = setUpNetwork(fleet, setup.nodes, setup.wave, joinKey);

  std::vector<double> times;
  JoinSample sum;
  for (int i = 0; i < setup.joins; ++i) {
    JoinSample j = measureJoin(fleet, servers, joinKey);
    times.push_back(j.ms);
    sum.serverCpuMs += j.serverCpuMs;
    sum.toOthers += j.toOthers;
    sum.toJoiner += j.toJoiner;
    sum.recordBytes += j.recordBytes;
    sum.lists += j.lists;
    sum.deltas += j.deltas;
  }
  if (times.empty()) fatal("no joins were measured");
  std::sort(times.begin(), times.end());
  double joins = setup.joins;
  f.medianMs = times[times.size() / 2];
  f.worstMs = times.back();
  f.serverCpuMs = sum.serverCpuMs / joins;
  f.bytesToOthers = sum.toOthers / joins;
  f.joinerBytes = sum.toJoiner / joins;
  f.recordBytes = sum.recordBytes / joins;
  f.listsPerJoin = static_cast<std::size_t>(static_cast<double>(sum.lists) / joins + 0.5);
  f.deltasPerJoin = static_cast<std::size_t>(static_cast<double>(sum.deltas) / joins + 0.5);
  for (Sim* s : fleet.sims()) f.gaps += s->gaps;
  return f;
}

double runJoinRate(const JoinRateSetup& setup) {
  RunDir dir(setup.workDir, "joinrate");
  std::string url = setup.store.fresh ? setup.store.fresh("joinrate") : std::string();
  std::vector<std::string> keys;
  {
    auto store = openBenchStore(dir.path + "/server0", url);
    for (std::size_t i = 0; i < setup.joins; ++i)
      keys.push_back(addKey(*store, "bench-join-" + std::to_string(i), false));
  }
  Servers servers(setup.binary, dir.path, url, 1);
  Fleet fleet(servers.ports(), setup.threads);
  std::counting_semaphore<> slots(static_cast<std::ptrdiff_t>(setup.inFlight));
  fleet.onLeft([&slots] { slots.release(); });
  auto start = Clock::now();
  for (std::size_t i = 0; i < setup.joins; ++i) {
    if (!slots.try_acquire_for(std::chrono::seconds(60))) {
      fatal("no join finished within 60 s (see the server's log)");
    }
    Fleet::NodeSetup node;
    node.joinKey = keys[i];
    node.leaveAfterWelcome = true;
    fleet.add(node);
  }
  fleet.waitUntil(
      [&] {
        for (Sim* s : fleet.sims())
          if (!s->left) return false;
        return true;
      },
      "the last joins");
  return static_cast<double>(setup.joins) / secondsSince(start);
}

}  // namespace controlbench
