/*
 * Registrations and session writes derive a node's key from the same number, so a session lands on
 * the node registered under it. Any store call that fails ends the process, so no rate includes
 * failed writes.
 */
#include "store_bench.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "control/base/crypto.h"

namespace storebench {

std::string nodeKey(int i) {
  std::string k(32, 'k');
  // For i = 7 this writes "node-00000007" and a NUL over the first 14 bytes; the other 18 stay
  // 'k', keeping the length at 32.
  std::snprintf(k.data(), k.size(), "node-%08d", i);
  return k;
}

void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

double rate(int ops, const std::function<void()>& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return ops / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // An even count yields the upper middle value; `v` must not be empty.
  return v[v.size() / 2];
}

std::string addJoinKey(control::Store& store, const std::string& seed) {
  std::string digest = control::sha256Hex("bench-key-" + seed);
  if (!store.addJoinKey(digest, {.reusable = true})) die("join key");
  return digest;
}

void registerNodes(control::Store& store, const std::string& digest, int first, int nodes) {
  for (int i = first; i < first + nodes; ++i) {
    auto r = store.registerWithJoinKey({nodeKey(i), "n" + std::to_string(i), "linux"}, digest);
    if (!r) die(r.error().message);
  }
}

void writeSessions(control::Store& store, int nodes, int batch, const std::string& server,
                   const std::vector<std::string>& endpoints) {
  std::vector<control::SessionUpdate> updates;
  for (int i = 0; i < nodes; i += batch) {
    updates.clear();
    // The last batch may be short: 250 nodes by 100 go as 100, 100 and 50. `batch` must be
    // positive, or `i` never advances.
    for (int j = i; j < std::min(nodes, i + batch); ++j) {
      updates.push_back({nodeKey(j), true, endpoints});
    }
    if (auto r = store.applySessions(server, updates); !r) die(r.error().message);
  }
}

}  // namespace storebench
