// Many mesh nodes in one process, joined to one network: the tests and the
// benchmark of a network at scale. Each node is a meshnet::Node of its own
// (its own state folder, UDP port, control and relay connections and
// threads); only loopback endpoints are advertised.
//
// Not thread-safe: one thread drives a fleet; up() and the waits use
// threads of their own inside.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "meshnet/node.h"

namespace meshtest {

struct FleetSetup {
  std::string dir;  // the nodes' state folders go under it
  std::string controlURL;
  // Every address a server of the network has ("IP:PORT"); each node
  // starts with one of them at random. Empty: the URL's host.
  std::vector<std::string> controlAddrs;
  std::string authKey;  // a reusable join key
  std::size_t count = 0;
};

// The last lines a node logged, for the message of a test that waited for it
// in vain.
class RecentLines {
 public:
  void add(const std::string& line);
  [[nodiscard]] std::string text() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

class NodeFleet {
 public:
  explicit NodeFleet(FleetSetup setup) : setup_(std::move(setup)) {}
  ~NodeFleet();
  NodeFleet(const NodeFleet&) = delete;
  NodeFleet& operator=(const NodeFleet&) = delete;

  // Brings up the nodes, `parallel` at a time, each within `each`; the first
  // failure's message (with the node's name), or empty.
  std::string up(std::size_t parallel, std::chrono::seconds each);
  // Waits until every node is online and lists every other node, online;
  // false at the deadline. `lagging` (when given) gets the name, peer count
  // and last log lines of a node that had not got there.
  bool waitAllSeeAll(std::chrono::steady_clock::time_point deadline,
                     std::string* lagging = nullptr) const;
  [[nodiscard]] std::size_t size() const { return nodes_.size(); }
  [[nodiscard]] meshnet::Node& node(std::size_t i) const { return *nodes_[i]; }
  // Closes every node, several at a time.
  void close();

 private:
  FleetSetup setup_;
  std::vector<std::unique_ptr<meshnet::Node>> nodes_;
  std::vector<std::shared_ptr<RecentLines>> logs_;
};

// Raises this process's open-files limit to its hard limit (children
// inherit it); the limit now in force.
std::size_t raiseOpenFilesLimit();
// Threads of this process now.
std::size_t threadCount();
// Resident memory of this process in MiB.
double residentMiB();

}  // namespace meshtest
