// The SQLite store's write rates (operations per second): registrations,
// and session updates (one per call, as a server that did not coalesce would
// write them, and in batches of 100), against the same session transaction
// run on the database file straight through SQLite with synchronous FULL and
// NORMAL. Each variant runs three times, taking turns; the medians count.
// Run:
//   build/bench/control/store_sessions_bench [NODES] [DIR]   (default 1000, a folder in .)
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "control/store/store.h"
#include "store_bench.h"

namespace {

using namespace storebench;

// The store's session transaction, written straight through SQLite: one
// session upsert and its change row per commit.
void rawSessions(const std::string& path, const char* sync, int nodes, const std::string& server) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open " + path);
  std::string setup =
      std::string("PRAGMA busy_timeout = 10000; PRAGMA synchronous = ") + sync + ";";
  sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* change = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO sessions (node_key, server_id, endpoints, since) VALUES (?1, "
                     "?2, '[\"10.0.0.1:41641\"]', 0) ON CONFLICT (node_key) DO UPDATE SET "
                     "server_id = excluded.server_id",
                     -1, &upsert, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO changes (node_id, node_key, at) VALUES ('x', ?1, 0)", -1,
                     &change, nullptr);
  for (int i = 0; i < nodes; ++i) {
    std::string k = nodeKey(i);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(upsert, 1, k.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_text(upsert, 2, server.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(change, 1, k.data(), 32, SQLITE_TRANSIENT);
    if (sqlite3_step(upsert) != SQLITE_DONE || sqlite3_step(change) != SQLITE_DONE) {
      die(std::string("raw write: ") + sqlite3_errmsg(db));
    }
    sqlite3_reset(upsert);
    sqlite3_reset(change);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die("raw commit");
  }
  sqlite3_finalize(upsert);
  sqlite3_finalize(change);
  sqlite3_close(db);
}

void storeSessions(control::Store& store, int nodes, int batch, const std::string& server) {
  writeSessions(store, nodes, batch, server, {"10.0.0.1:41641", "127.0.0.1:" + server});
}

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string root = argc > 2 ? argv[2] : "store-sessions-bench." + std::to_string(getpid());
  std::filesystem::remove_all(root);
  auto store = control::openSqliteStore(root, true);
  if (!store) die(store.error().message);
  const std::string path = root + "/control.db";

  std::map<std::string, std::vector<double>> rates;
  int round = 0;
  for (int run = 0; run < 3; ++run) {
    std::string digest = addJoinKey(**store, std::to_string(run));
    rates["registrations per second"].push_back(
        rate(nodes, [&] { registerNodes(**store, digest, run * nodes, nodes); }));
    // Every session write below moves the node to another server, so each is
    // a change.
    auto server = [&] { return "s" + std::to_string(++round); };
    rates["store, 1 update per call"].push_back(
        rate(nodes, [&] { storeSessions(**store, nodes, 1, server()); }));
    rates["store, 100 updates per call"].push_back(
        rate(nodes, [&] { storeSessions(**store, nodes, 100, server()); }));
    rates["raw SQLite, synchronous FULL"].push_back(
        rate(nodes, [&] { rawSessions(path, "FULL", nodes, server()); }));
    rates["raw SQLite, synchronous NORMAL"].push_back(
        rate(nodes, [&] { rawSessions(path, "NORMAL", nodes, server()); }));
  }
  const double full = median(rates["raw SQLite, synchronous FULL"]);
  std::printf("%d nodes, %s (medians of 3)\n", nodes, path.c_str());
  for (const auto& [what, v] : rates) {
    std::printf("%-34s %10.0f /s   %6.2fx raw FULL\n", what.c_str(), median(v), median(v) / full);
  }
  store->reset();
  std::filesystem::remove_all(root);
  return 0;
}
