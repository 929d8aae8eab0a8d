// What the access rules cost the control server's delivery, measured on its
// peer directory in this process (the logic that decides every byte the
// server queues to its nodes; no sockets).
//
// 1. A policy change with 10 000 nodes of deltas, the new policy adding one
//    rule about 100 of them: the bytes queued to all nodes together, against
//    one peer record per node (goal: at most 2x).
// 2. Peer lists at join with 10 000 nodes of which 9 000 runners that see
//    only the 1 000 caches: a runner's list against the full list that the
//    same network without a policy sends (goal: at most 0.15), and the
//    whole network's lists against the full lists of all.
// 3. A tag change of one node under that policy: the bytes of the round and
//    the time it takes, against a change of one node's endpoints without a
//    policy (the same delta to every node).
//
// Run: build/bench/control/access_bench [NODES]   (default 10000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/server/peer_directory.h"
#include "control/store/assign.h"
#include "meshproto/access_policy.h"

namespace {

using Clock = std::chrono::steady_clock;

control::NodeRecord nodeRecord(std::size_t i, const std::string& name,
                               std::vector<std::string> tags) {
  control::NodeRecord r;
  r.id = "n" + std::to_string(100000 + i);
  r.name = name;
  r.nodeKey.assign(32, '\0');
  for (std::size_t b = 0; b < 8; ++b)
    r.nodeKey[b] = static_cast<char>((i * 2654435761u) >> (b * 4));
  r.nodeKey[31] = static_cast<char>(i & 0xff);
  r.nodeKey[30] = static_cast<char>((i >> 8) & 0xff);
  r.os = "linux";
  r.ipv4 = control::ipv4ForIndex(static_cast<std::uint32_t>(i + 1));
  r.ipv6 = "fd00:1234:5678::" + std::to_string(i + 1);
  r.tags = std::move(tags);
  return r;
}

// A directory of `records`, every node online with two endpoints.
void fill(control::PeerDirectory& d, const std::vector<control::NodeRecord>& records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    d.put(records[i]);
    d.setOnline(records[i].nodeKey, true);
    d.setEndpoints(records[i].nodeKey, {"192.0.2." + std::to_string(i % 250 + 1) + ":41641",
                                        "[2001:db8::" + std::to_string(i + 1) + "]:41641"});
  }
}

meshproto::AccessPolicy policyOf(const char* text) {
  auto p = meshproto::parseAccessPolicy(text);
  if (!p) {
    std::fprintf(stderr, "access_bench: %s\n", p.error().message.c_str());
    std::exit(1);
  }
  return *p;
}

// Each node's class as a node that got its list under the policy in force.
struct Held {
  std::string key;
  std::string klass;
  std::uint64_t seq = 0;
};

std::vector<Held> listedUnderPolicy(control::PeerDirectory& d,
                                    const std::vector<control::NodeRecord>& records) {
  std::vector<Held> held;
  for (const auto& r : records) {
    control::OutQueue out;
    d.queueClassPeers(r.nodeKey, d.classOf(r.nodeKey), out, 0, true);
    held.push_back(Held{r.nodeKey, d.classOf(r.nodeKey), 0});
  }
  return held;
}

// One round: the bytes queued to every node, and how long it took.
std::pair<std::size_t, double> round(control::PeerDirectory& d, std::vector<Held>& held,
                                     std::int64_t fromVersion) {
  auto start = Clock::now();
  d.publishAccess();
  std::size_t bytes = 0;
  for (Held& h : held) {
    auto lines = d.accessDeltas(h.key, h.klass, fromVersion, h.seq);
    if (!lines) {
      std::fprintf(stderr, "access_bench: a node fell back to a full list\n");
      std::exit(1);
    }
    bytes += lines->size();
    h.klass = d.classOf(h.key);
  }
  return {bytes, std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
}

double averageRecord(control::PeerDirectory& d, const std::vector<control::NodeRecord>& records) {
  std::size_t sum = 0;
  for (const auto& r : records) sum += meshproto::renderNode(d.view(r.nodeKey)).size();
  return static_cast<double>(sum) / static_cast<double>(records.size());
}

void policyChange(std::size_t n) {
  std::vector<control::NodeRecord> records;
  records.push_back(nodeRecord(0, "docs", {}));
  for (std::size_t i = 1; i < n; ++i) {
    std::vector<std::string> tags;
    if (i <= 50) {
      tags = {"team-a"};
    } else if (i <= 100) {
      tags = {"team-b"};
    } else if (i <= 1000) {
      tags = {"laptop"};
    } else {
      tags = {"runner", "ci"};
    }
    records.push_back(nodeRecord(i, "node-" + std::to_string(i), tags));
  }
  control::PeerDirectory d("mesh.internal");
  fill(d, records);
  const char* base = R"({"rules": [
    {"from": ["tag:laptop"], "to": ["tag:runner:22"]},
    {"from": ["*"], "to": ["node:docs:443"]}]})";
  const char* added = R"({"rules": [
    {"from": ["tag:laptop"], "to": ["tag:runner:22"]},
    {"from": ["*"], "to": ["node:docs:443"]},
    {"from": ["tag:team-a"], "to": ["tag:team-b:8080"]}]})";
  d.setPolicy(1, policyOf(base));
  d.publishAccess();
  std::vector<Held> held = listedUnderPolicy(d, records);
  (void)round(d, held, 1);  // nothing changed: nothing to send
  const double record = averageRecord(d, records);
  d.setPolicy(2, policyOf(added));
  auto [bytes, ms] = round(d, held, 1);
  const double reference = record * static_cast<double>(n);
  std::printf("policy change, %zu nodes, one new rule about 100 of them:\n", n);
  std::printf("  bytes queued to all nodes   %zu (%.0f ms for the round)\n", bytes, ms);
  std::printf("  one peer record x N         %.0f (a record: %.0f bytes)\n", reference, record);
  std::printf("  ratio                       %.2f (goal <= 2)\n\n",
              static_cast<double>(bytes) / reference);
}

void joinLists(std::size_t n) {
  const std::size_t runners = n * 9 / 10;
  std::vector<control::NodeRecord> records;
  for (std::size_t i = 0; i < n; ++i) {
    records.push_back(i < runners ? nodeRecord(i, "runner-" + std::to_string(i), {"runner"})
                                  : nodeRecord(i, "cache-" + std::to_string(i), {"cache"}));
  }
  control::PeerDirectory open("mesh.internal");
  fill(open, records);
  control::PeerDirectory ruled("mesh.internal");
  fill(ruled, records);
  ruled.setPolicy(1, policyOf(R"({"rules": [
    {"from": ["tag:runner"], "to": ["tag:cache:443,8080"]},
    {"from": ["tag:cache"], "to": ["tag:cache:*"]}]})"));
  ruled.publishAccess();
  std::size_t fullAll = 0, ruledAll = 0, fullRunner = 0, ruledRunner = 0;
  auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = records[i].nodeKey;
    control::OutQueue a, b;
    open.queuePeers(key, a, true, true);
    ruled.queueClassPeers(key, ruled.classOf(key), b, 0, true);
    fullAll += a.bytes();
    ruledAll += b.bytes();
    if (i == 0) {
      fullRunner = a.bytes();
      ruledRunner = b.bytes();
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("peer lists at join, %zu nodes, %zu runners that see only the %zu caches:\n", n,
              runners, n - runners);
  std::printf("  a runner's list             %zu bytes\n", ruledRunner);
  std::printf("  the full list (no policy)   %zu bytes\n", fullRunner);
  std::printf("  ratio                       %.3f (goal <= 0.15)\n",
              static_cast<double>(ruledRunner) / static_cast<double>(fullRunner));
  std::printf(
      "  every node's list           %zu bytes against %zu full (ratio %.3f; the caches\n"
      "                              see every runner that reaches them)\n",
      ruledAll, fullAll, static_cast<double>(ruledAll) / static_cast<double>(fullAll));
  std::printf("  both sets of lists queued   %.0f ms\n\n", ms);
}

void tagChange(std::size_t n) {
  const std::size_t runners = n * 9 / 10;
  std::vector<control::NodeRecord> records;
  for (std::size_t i = 0; i < n; ++i) {
    records.push_back(i < runners ? nodeRecord(i, "runner-" + std::to_string(i), {"runner"})
                                  : nodeRecord(i, "cache-" + std::to_string(i), {"cache"}));
  }
  control::PeerDirectory d("mesh.internal");
  fill(d, records);
  d.setPolicy(1, policyOf(R"({"rules": [{"from": ["tag:runner"], "to": ["tag:cache:443"]}]})"));
  d.publishAccess();
  std::vector<Held> held = listedUnderPolicy(d, records);
  (void)round(d, held, 1);
  control::NodeRecord moved = records[5];
  moved.tags = {"cache"};  // a runner becomes a cache: every runner now sees it
  d.put(moved);
  auto [bytes, ms] = round(d, held, 1);

  control::PeerDirectory open("mesh.internal");
  fill(open, records);
  for (const auto& r : records) {
    control::OutQueue out;
    open.queuePeers(r.nodeKey, out, true, true);
  }
  open.setEndpoints(records[5].nodeKey, {"192.0.2.99:41641"});
  auto start = Clock::now();
  open.publish();
  std::size_t reference = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {  // without a policy every node gets the same
    control::OutQueue out;
    if (!open.queueDeltas(open.seq() - 1, out)) std::exit(1);
    reference += out.bytes();
  }
  const double refMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("a tag change of one node, %zu nodes (a runner becomes a cache):\n", n);
  std::printf("  bytes of the round          %zu (%.1f ms)\n", bytes, ms);
  std::printf("  one node's change, no policy %zu (%.1f ms)\n", reference, refMs);
  std::printf("  ratio                       %.2f\n",
              static_cast<double>(bytes) / static_cast<double>(reference));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  if (n < 1000) {
    std::fprintf(stderr, "usage: access_bench [NODES]   (at least 1000; default 10000)\n");
    return 2;
  }
  policyChange(n);
  joinLists(n);
  tagChange(n);
  return 0;
}
