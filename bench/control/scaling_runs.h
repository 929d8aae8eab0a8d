// The runs of the control server's scaling benchmark: one join seen by every
// node of a large network, and how fast one server registers new nodes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace controlbench {

// Where the runs keep their state and which store they use.
struct StoreChoice {
  std::string label;  // "SQLite", "PostgreSQL"
  // A fresh database's URL for a run of this name; none: SQLite in the
  // first server's state folder (which the other servers share).
  std::function<std::string(const std::string&)> fresh;
};

struct FanoutSetup {
  std::string binary;
  std::string workDir;  // the run makes and removes a folder in it
  StoreChoice store;
  int servers = 1;
  std::size_t nodes = 0;
  bool deltas = false;  // the nodes ask for peer-list deltas
  int joins = 5;
  int threads = 8;
  std::size_t wave = 1000;  // nodes of the set-up logging in at once
};

struct FanoutFigures {
  double setupSeconds = 0;
  double medianMs = 0, worstMs = 0;  // join seen by every node
  double serverCpuMs = 0;            // per join, all servers
  double bytesToOthers = 0;          // per join, to the nodes already there
  double joinerBytes = 0;            // per join, to the joining node itself
  double recordBytes = 0;            // one NODE record
  std::size_t listsPerJoin = 0;      // full lists sent per join, to the others
  std::size_t deltasPerJoin = 0;     // delta lines sent per join, to the others
  std::size_t gaps = 0;              // deltas the nodes missed, over the whole run
  [[nodiscard]] double perRecordPerNode(std::size_t nodes) const {
    return bytesToOthers / (recordBytes * static_cast<double>(nodes));
  }
};

FanoutFigures runFanout(const FanoutSetup& setup);

struct JoinRateSetup {
  std::string binary;
  std::string workDir;
  StoreChoice store;
  std::size_t joins = 2000;
  std::size_t inFlight = 64;
  int threads = 4;
};

// Joins per second: fresh nodes each with its own one-use join key, at most
// `inFlight` logging in at once, each leaving after its welcome.
double runJoinRate(const JoinRateSetup& setup);

}  // namespace controlbench
