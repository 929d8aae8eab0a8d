// Simulated nodes for the control server's benchmarks: thousands of control
// connections on a few threads, each thread one epoll loop. A node logs in as
// a real one does (its own Ed25519 key, the protocol library's messages),
// answers pings, and counts what it receives. Peer lists are not kept: a full
// list is only counted as it streams past (its entries, its bytes, whether it
// shows the node being watched for), so that reading thousands of big lists
// is cheap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace controlbench {

// Ends the benchmark with a message; set by the program so that it can stop
// what it started first.
using FatalHandler = void (*)(const std::string& message);
void setFatalHandler(FatalHandler handler);
[[noreturn]] void fatal(const std::string& message);

std::int64_t nowNs();

// One simulated node. Its shard's thread reads and answers; other threads
// only read the atomics.
//
// Its view of the network is a set of peers by address index (the offset of
// a node's IPv4 address in 100.64.0.0/10, which the server hands out in
// order), enough to count them as full lists and deltas come: NODE texts
// start with their addresses. Deltas are numbered; a node that sees a gap
// asks for the full list, as real nodes do.
struct Sim {
  int fd = -1;
  NodeKey key;
  std::string pubHex;
  bool leaveAfterWelcome = false;
  bool deltas = false;
  std::int64_t connectedAtNs = 0;

  // The line being read: kept whole while it is short, streamed past once
  // it shows itself to be a full peer list.
  std::string line;
  bool streaming = false;
  std::string unscanned;  // the unfinished end of the list's last piece
  std::string seam;       // its last bytes, for a key split between reads
  std::size_t lineBytes = 0;
  std::size_t listed = 0;  // entries of the list so far
  bool lineHasTarget = false;

  std::vector<std::uint64_t> view;  // bit per address index
  std::uint64_t seq = 0;            // of the last delta applied
  bool awaitingList = false;        // asked for the full list after a gap

  std::atomic<bool> welcomed{false};
  std::atomic<bool> left{false};            // closed by the node itself
  std::atomic<std::size_t> peers{0};        // in its view now
  std::atomic<std::size_t> lists{0};        // full lists received
  std::atomic<std::size_t> deltasIn{0};     // delta lines received
  std::atomic<std::size_t> gaps{0};         // deltas missed (full lists asked for)
  std::atomic<std::size_t> recordBytes{0};  // its own NODE text, from the welcome
  std::atomic<std::uint64_t> bytesIn{0};    // everything received
  std::atomic<bool> sawTarget{false};
  std::atomic<std::int64_t> sawAtNs{0};

  ~Sim();
};

// Bytes and messages the fleet received, by kind.
struct Traffic {
  std::uint64_t listBytes = 0, lists = 0;    // full peer lists
  std::uint64_t deltaBytes = 0, deltas = 0;  // peer and peer-gone lines
  std::uint64_t otherBytes = 0, others = 0;
  [[nodiscard]] std::uint64_t bytes() const { return listBytes + deltaBytes + otherBytes; }
  Traffic operator-(const Traffic& o) const {
    return {listBytes - o.listBytes, lists - o.lists,           deltaBytes - o.deltaBytes,
            deltas - o.deltas,       otherBytes - o.otherBytes, others - o.others};
  }
};

class Fleet {
 public:
  // `ports`: the control servers' listeners on 127.0.0.1; nodes are spread
  // over them in turn unless add() names one.
  Fleet(std::vector<int> ports, int threads);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  struct NodeSetup {
    std::string joinKey;
    int server = -1;  // index into ports; -1: the next in turn
    bool leaveAfterWelcome = false;
    // Hears the node's key (hex) before it connects.
    std::function<void(const std::string&)> named;
  };
  // Connects one more node and sends its hello.
  Sim& add(const NodeSetup& setup);

  // Polls until done() holds; ends the benchmark naming `what` after `limit`.
  template <typename Done>
  void waitUntil(Done done, const std::string& what,
                 std::chrono::seconds limit = std::chrono::seconds(600)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) fatal("timed out waiting for " + what);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // Whether the nodes added from now on ask for peer-list deltas.
  void setDeltas(bool wanted) { deltas_ = wanted; }

  // The node key (hex) whose appearance the nodes note; empty: none.
  void setTarget(const std::string& keyHex);
  // Calls `left` each time a node that leaves after its welcome has gone.
  void onLeft(std::function<void()> left) { onLeft_ = std::move(left); }

  [[nodiscard]] const std::vector<Sim*>& sims() const { return all_; }
  [[nodiscard]] Traffic traffic() const;
  // No node received a list or a delta for this long.
  [[nodiscard]] bool quietFor(std::chrono::milliseconds quiet) const;
  // Every node up to `count` is welcomed and its newest list holds `peers`.
  [[nodiscard]] bool settled(std::size_t count, std::size_t peers) const;

 private:
  struct Shard {
    int epoll = -1;
    std::mutex mu;
    std::vector<std::unique_ptr<Sim>> sims;
    std::thread thread;
    std::atomic<std::uint64_t> listBytes{0}, lists{0}, deltaBytes{0}, deltas{0}, otherBytes{0},
        others{0};
    bool quickChecked = false;                // see handleLine
    std::atomic<std::int64_t> lastPeerNs{0};  // the last list or delta read
  };

  void loop(Shard& sh);
  void consume(Shard& sh, Sim& s, const char* data, std::size_t size);
  void streamList(Shard& sh, Sim& s, const char* data, std::size_t size);
  void finishList(Shard& sh, Sim& s);
  void handleLine(Shard& sh, Sim& s);
  // A node gone has no key.
  void applyDelta(Shard& sh, Sim& s, std::uint64_t seq, std::string_view nodeKeyHex,
                  std::string_view ipv4);
  [[nodiscard]] std::string target() const;
  void leave(Shard& sh, Sim& s);

  std::vector<int> ports_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<Sim*> all_;  // in the order added; main thread only
  std::size_t nextServer_ = 0;
  bool deltas_ = false;
  inline static std::atomic<std::uint64_t> nameSeq_{1};  // unique over the program's fleets
  std::atomic<bool> stop_{false};
  mutable std::mutex targetMu_;
  std::string target_;
  std::function<void()> onLeft_;
};

}  // namespace controlbench
