// The control server's scaling, side by side in one run:
//
//  - a join seen by every node of a large network (default 10 000 simulated
//    nodes) on one server with SQLite, and on two servers sharing one
//    PostgreSQL database with the nodes split over both;
//  - the bytes one join sends to the nodes already there, against one NODE
//    record per node;
//  - joins per second one server registers, with each store;
//  - as the reference, the same join with nodes that take only full peer
//    lists, at a size full lists can still do (default 2000).
//
// Each figure is printed with its goal and its ratio to the goal and to the
// reference. Run through bench/control/scaling.sh, or:
//   build/bench/control/control_scaling_bench [--nodes N] [--reference N]
//       [--joins N] [--join-rate N] [--wave N] [--work DIR] [--sqlite-only]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_server.h"
#include "pg_server.h"
#include "scaling_runs.h"
#include "sim_fleet.h"

namespace {

using namespace controlbench;

std::string gWorkDir;  // removed on every way out
vesktest::PgServer* gPostgres = nullptr;

void cleanUp() {
  stopAllServers();
  if (gPostgres != nullptr) gPostgres->stop();
  if (!gWorkDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(gWorkDir, ec);
  }
}

void onFatal(const std::string& message) {
  std::fprintf(stderr, "control_scaling_bench: %s\n%s", message.c_str(),
               runningServerLogs().c_str());
  cleanUp();
  std::_Exit(1);
}

void onSignal(int) {
  stopAllServers();
  // The PostgreSQL server's watchdog stops it when this process is gone; the
  // work folder goes with scaling.sh's trap.
  std::_Exit(1);
}

struct Args {
  std::size_t nodes = 10000;
  std::size_t reference = 2000;
  int joins = 5;
  std::size_t joinRate = 2000;
  std::size_t wave = 1000;
  std::string work;
  bool sqliteOnly = false;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(
      stderr,
      "control_scaling_bench: %s\nusage: control_scaling_bench [--nodes N] "
      "[--reference N] [--joins N] [--join-rate N] [--wave N] [--work DIR] [--sqlite-only]\n",
      why.c_str());
  std::exit(2);
}

Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " wants a value");
      return argv[++i];
    };
    auto count = [&]() -> std::size_t {
      std::string v = value();
      char* end = nullptr;
      unsigned long n = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 2) usage(arg + " wants a whole number above 1");
      return n;
    };
    if (arg == "--nodes") {
      a.nodes = count();
    } else if (arg == "--reference") {
      a.reference = count();
    } else if (arg == "--joins") {
      a.joins = static_cast<int>(count());
    } else if (arg == "--join-rate") {
      a.joinRate = count();
    } else if (arg == "--wave") {
      a.wave = count();
    } else if (arg == "--work") {
      a.work = value();
    } else if (arg == "--sqlite-only") {
      a.sqliteOnly = true;
    } else {
      usage("unknown argument " + arg);
    }
  }
  return a;
}

void progress(const std::string& what) {
  std::fprintf(stderr, "control_scaling_bench: %s\n", what.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parseArgs(argc, argv);
  setFatalHandler(onFatal);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, onSignal);
  ::signal(SIGPIPE, SIG_IGN);

  // Every node is a descriptor here and one in its server.
  long limit = raiseFileLimit();
  std::size_t wanted = std::max(args.nodes, args.reference) + args.joins + 256;
  if (limit < static_cast<long>(wanted)) {
    onFatal("the descriptor limit is " + std::to_string(limit) + ", " + std::to_string(wanted) +
            " are needed: raise the hard limit (ulimit -Hn) or run fewer --nodes");
  }
  std::string parent =
      args.work.empty() ? std::filesystem::temp_directory_path().string() : args.work;
  std::string tmpl = parent + "/vesk-scaling-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    onFatal("cannot make a work folder in " + parent + ": " + std::strerror(errno));
  }
  gWorkDir = tmpl;

  StoreChoice sqlite{"SQLite", nullptr};
  std::unique_ptr<vesktest::PgServer> pg;
  StoreChoice postgres{"PostgreSQL", nullptr};
  if (!args.sqliteOnly) {
    progress("starting a PostgreSQL cluster");
    // PostgreSQL's durable defaults, so that its commits cost what they cost
    // in production, as SQLite's do with full sync.
    std::string startError;
    pg = vesktest::PgServer::make({.durable = true, .maxConnections = 200}, startError);
    if (!pg) {
      onFatal("PostgreSQL: " + startError +
              "; scripts/deps installs it, or run with --sqlite-only");
    }
    gPostgres = pg.get();
    postgres.fresh = [&pg](const std::string&) {
      std::string error;
      std::string url = pg->freshDatabase(error);
      if (url.empty()) onFatal(error);
      return url;
    };
  }

  std::printf("%-34s %6s %8s %9s %9s %10s %12s %10s %6s %6s %4s\n", "join seen by every node",
              "nodes", "set-up s", "median ms", "worst ms", "server CPU", "KiB to others",
              "x record*N", "lists", "deltas", "gaps");
  auto fanout = [&](const char* label, const StoreChoice& store, int servers, std::size_t nodes,
                    bool deltas) {
    FanoutSetup setup;
    setup.binary = VESK_CONTROL_BIN;
    setup.workDir = gWorkDir;
    setup.store = store;
    setup.servers = servers;
    setup.nodes = nodes;
    setup.deltas = deltas;
    setup.joins = args.joins;
    setup.wave = args.wave;
    progress(std::string(label) + ", " + std::to_string(nodes) + " nodes");
    FanoutFigures f = runFanout(setup);
    std::printf("%-34s %6zu %8.1f %9.1f %9.1f %10.1f %12.0f %10.2f %6zu %6zu %4zu\n", label, nodes,
                f.setupSeconds, f.medianMs, f.worstMs, f.serverCpuMs, f.bytesToOthers / 1024.0,
                f.perRecordPerNode(nodes), f.listsPerJoin, f.deltasPerJoin, f.gaps);
    std::fflush(stdout);
    return f;
  };
  FanoutFigures ref =
      fanout("full lists, 1 server, SQLite (ref)", sqlite, 1, args.reference, false);
  FanoutFigures one = fanout("deltas, 1 server, SQLite", sqlite, 1, args.nodes, true);
  FanoutFigures two;
  if (pg) two = fanout("deltas, 2 servers, PostgreSQL", postgres, 2, args.nodes, true);

  auto joinRate = [&](const StoreChoice& store) {
    progress("joins per second, " + store.label);
    JoinRateSetup setup;
    setup.binary = VESK_CONTROL_BIN;
    setup.workDir = gWorkDir;
    setup.store = store;
    setup.joins = args.joinRate;
    return runJoinRate(setup);
  };
  double sqliteRate = joinRate(sqlite);
  double pgRate = pg ? joinRate(postgres) : 0;

  const double refBytes = ref.perRecordPerNode(args.reference);
  const double oneBytes = one.perRecordPerNode(args.nodes);
  const double twoBytes = two.perRecordPerNode(args.nodes);
  const std::string n = std::to_string(args.nodes);
  std::printf("\n%-52s %12s %12s %8s %12s %12s\n", "figure", "measured", "goal", "/ goal",
              "reference", "/ reference");
  auto row = [](const std::string& what, double measured, const char* unit, double goal,
                double reference) {
    std::printf("%-52s %9.4g %-2s %9.4g %-2s %8.3g %9.4g %-2s %12.3g\n", what.c_str(), measured,
                unit, goal, unit, measured / goal, reference, unit, measured / reference);
  };
  row("join seen by all, " + n + " nodes, 1 server, SQLite", one.medianMs, "ms", 1000.0,
      ref.medianMs);
  row("bytes per join / (record x N), 1 server, SQLite", oneBytes, "x", 2.0, refBytes);
  if (pg) {
    row("join seen by all, " + n + " nodes, 2 servers, PostgreSQL", two.medianMs, "ms",
        2 * one.medianMs, ref.medianMs);
    row("bytes per join / (record x N), 2 servers, PostgreSQL", twoBytes, "x", 2 * oneBytes,
        refBytes);
  }
  std::printf("%-52s %9.0f /s %9.0f /s %8.2f\n", "joins per second, one server, SQLite", sqliteRate,
              500.0, sqliteRate / 500.0);
  if (pg) {
    std::printf("%-52s %9.0f /s %9.0f /s %8.2f\n", "joins per second, one server, PostgreSQL",
                pgRate, 500.0, pgRate / 500.0);
  }
  std::printf(
      "reference: %zu nodes taking full lists on one server with SQLite: a join seen by "
      "all in %.1f ms, %.1f x record*N.\n",
      args.reference, ref.medianMs, refBytes);
  std::printf(
      "set-up: %.1f s for %zu nodes with full lists; %.1f s for %zu with deltas on one "
      "server",
      ref.setupSeconds, args.reference, one.setupSeconds, args.nodes);
  if (pg) std::printf(", %.1f s on two", two.setupSeconds);
  std::printf(".\n");
  pg.reset();
  gPostgres = nullptr;
  cleanUp();
  return 0;
}
