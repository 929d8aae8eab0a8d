// The server's view of the network's registered (approved) nodes: their
// records, whether each is online and its direct endpoints, and the peer
// lists built from it.
//
// A peer list is the full list of the other nodes. The text of all nodes is
// built once after a change and shared by every recipient's queue, each
// leaving out only its own entry, so one change costs one rendering plus the
// bytes written. Used from the event loop's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "control/message.h"
#include "control/out_queue.h"
#include "control/store.h"

namespace control {

class PeerDirectory {
 public:
  explicit PeerDirectory(std::string domain) : domain_(std::move(domain)) {}

  // Adds or replaces the node of record.nodeKey (keeping online state and
  // endpoints when it was there).
  void put(const NodeRecord& record);
  // False when no node had the key.
  bool erase(const std::string& nodeKey);
  [[nodiscard]] bool contains(const std::string& nodeKey) const;
  [[nodiscard]] bool online(const std::string& nodeKey) const;
  void setOnline(const std::string& nodeKey, bool online);
  void setEndpoints(const std::string& nodeKey, std::vector<std::string> endpoints);
  // The endpoint the server saw the node's probes come from; it leads the
  // node's published endpoints while the node is online. True when it changed.
  bool setObserved(const std::string& nodeKey, const std::string& endpoint);
  // The node as NODE messages show it; the node must be present.
  [[nodiscard]] NodeView view(const std::string& nodeKey) const;
  // The node's record; null when no node has the key.
  [[nodiscard]] const NodeRecord* record(const std::string& nodeKey) const;
  [[nodiscard]] std::vector<std::string> keys() const;
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  // Grows with every change; a recipient that saw this version needs no list.
  [[nodiscard]] std::uint64_t version() const { return version_; }

  // Queues the peers line for `recipientKey` (every node but that one).
  void queuePeers(const std::string& recipientKey, OutQueue& out);

 private:
  struct Entry {
    NodeRecord record;
    bool online = false;
    std::vector<std::string> endpoints;
    std::string observed;  // empty: none
    std::string fragment;  // rendered NODE; empty when stale
  };
  void changed(Entry& e);
  void rebuild();

  std::string domain_;
  std::map<std::string, Entry> entries_;  // by node key
  bool stale_ = true;
  std::uint64_t version_ = 1;
  SharedText all_;  // every NODE, joined by ","
  SharedText head_;
  SharedText tail_;
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> spans_;  // in all_
};

}  // namespace control
