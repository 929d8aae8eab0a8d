// The PostgreSQL store's write rates against the SQLite store's, in one run:
// registrations (each its own transaction, as a server writes them), and
// session updates (one per call, and in batches of 100). Both stores sync
// their commits: SQLite with synchronous FULL, PostgreSQL a cluster of this
// run's own with fsync and synchronous commits on, on loopback. Each variant
// runs three times, taking turns; the medians count.
// Run:
//   build/bench/control/pg_store_bench [NODES]   (default 1000)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "control/store/store.h"
#include "pg_server.h"
#include "store_bench.h"

namespace {

using namespace storebench;

// Every write moves the nodes to another server, so each is a change.
void sessions(control::Store& store, int nodes, int batch, const std::string& server) {
  writeSessions(store, nodes, batch, server, {"10.0.0.1:41641"});
}

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string dir = "pg-store-bench." + std::to_string(getpid());
  std::string error;
  auto cluster = vesktest::PgServer::make({.durable = true}, error);
  if (!cluster) die(error);
  const std::string url = cluster->freshDatabase(error);
  if (url.empty()) die(error);
  auto sqlite = control::openSqliteStore(dir, true);
  if (!sqlite) die(sqlite.error().message);
  auto pg = control::openPostgresStore(url, true);
  if (!pg) die(pg.error().message);
  const std::pair<const char*, control::Store*> stores[] = {{"SQLite", sqlite->get()},
                                                            {"PostgreSQL", pg->get()}};

  std::map<std::string, std::map<std::string, std::vector<double>>> rates;  // what, store
  int round = 0;
  for (int run = 0; run < 3; ++run) {
    for (const auto& [name, store] : stores) {
      rates["registrations"][name].push_back(rate(nodes, [&] {
        registerNodes(*store, addJoinKey(*store, std::to_string(run * nodes)), run * nodes, nodes);
      }));
      const int registered = (run + 1) * nodes;
      auto server = [&] { return "s" + std::to_string(++round); };
      rates["sessions, 1 per call"][name].push_back(
          rate(registered, [&] { sessions(*store, registered, 1, server()); }));
      rates["sessions, 100 per call"][name].push_back(
          rate(registered, [&] { sessions(*store, registered, 100, server()); }));
    }
  }
  std::printf("%d nodes per run, both stores syncing commits (medians of 3)\n", nodes);
  std::printf("%-24s %12s %12s %10s\n", "per second", "SQLite", "PostgreSQL", "PG/SQLite");
  for (auto& [what, byStore] : rates) {
    const double s = median(byStore["SQLite"]);
    const double p = median(byStore["PostgreSQL"]);
    std::printf("%-24s %12.0f %12.0f %9.2fx\n", what.c_str(), s, p, p / s);
  }
  sqlite->reset();
  pg->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
