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
//       [--joins N] [--join-rate N] [--work DIR] [--sqlite-only]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_server.h"
#include "scaling_runs.h"
#include "sim_fleet.h"

namespace {

using namespace controlbench;

std::string gWorkDir;  // removed on every way out

void cleanUp() {
  stopAllServers();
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
  std::_Exit(1);  // the work folder goes with scaling.sh's trap
}

struct Args {
  std::size_t nodes = 10000;
  std::size_t reference = 2000;
  int joins = 5;
  std::size_t joinRate = 2000;
  std::string work;
  bool sqliteOnly = false;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "control_scaling_bench: %s\nusage: control_scaling_bench [--nodes N] "
               "[--reference N] [--joins N] [--join-rate N] [--work DIR] [--sqlite-only]\n",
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

void printFanout(const char* what, std::size_t nodes, const FanoutFigures& f) {
  std::printf("%-40s %6zu %8.1f %9.1f %9.1f %10.1f %12.0f %9.2f %8zu\n", what, nodes,
              f.setupSeconds, f.medianMs, f.worstMs, f.serverCpuMs, f.bytesToOthers / 1024.0,
              f.perRecordPerNode(nodes), f.listsPerJoin);
  std::fflush(stdout);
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

  StoreChoice sqlite{"SQLite", "", nullptr};
  FanoutSpec base;
  base.binary = VESK_CONTROL_BIN;
  base.workDir = gWorkDir;
  base.store = sqlite;
  base.joins = args.joins;

  std::printf("%-40s %6s %8s %9s %9s %10s %12s %9s %8s\n", "join seen by every node", "nodes",
              "setup s", "median ms", "worst ms", "server CPU", "KiB to others", "x record*N",
              "lists");

  FanoutSpec ref = base;
  ref.nodes = args.reference;
  ref.deltas = false;
  progress("reference: " + std::to_string(ref.nodes) + " nodes taking full lists, SQLite");
  FanoutFigures refFig = runFanout(ref);
  printFanout("full lists, 1 server, SQLite (reference)", ref.nodes, refFig);

  FanoutSpec big = base;
  big.nodes = args.nodes;
  big.deltas = true;
  progress(std::to_string(big.nodes) + " nodes taking deltas, one server, SQLite");
  FanoutFigures bigFig = runFanout(big);
  printFanout("deltas, 1 server, SQLite", big.nodes, bigFig);

  progress("joins per second, SQLite");
  JoinRateSpec jr{VESK_CONTROL_BIN, gWorkDir, sqlite, args.joinRate};
  double sqliteRate = runJoinRate(jr);

  std::printf("\n%-58s %12s %10s %14s %14s\n", "figure", "measured", "goal", "ratio to goal",
              "vs reference");
  std::printf("%-58s %10.1f ms %7.0f ms %14.2f %14.2f\n",
              ("join seen by all, " + std::to_string(big.nodes) + " nodes, SQLite").c_str(),
              bigFig.medianMs, 1000.0, bigFig.medianMs / 1000.0, bigFig.medianMs / refFig.medianMs);
  std::printf("%-58s %10.2f x  %7.0f x  %14.2f %14.2f\n",
              ("bytes per join / (record x N), " + std::to_string(big.nodes) + " nodes").c_str(),
              bigFig.perRecordPerNode(big.nodes), 2.0, bigFig.perRecordPerNode(big.nodes) / 2.0,
              bigFig.perRecordPerNode(big.nodes) / refFig.perRecordPerNode(ref.nodes));
  std::printf("%-58s %10.0f /s %7.0f /s %14.2f %14s\n", "joins per second, one server, SQLite",
              sqliteRate, 500.0, sqliteRate / 500.0, "-");
  std::printf(
      "(reference: %zu nodes with full lists, join seen by all in %.1f ms, %.1f x record*N;"
      " set-up of %zu nodes %.1f s, of %zu nodes %.1f s)\n",
      ref.nodes, refFig.medianMs, refFig.perRecordPerNode(ref.nodes), ref.nodes,
      refFig.setupSeconds, big.nodes, bigFig.setupSeconds);
  cleanUp();
  return 0;
}
