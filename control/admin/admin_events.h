// The admin API's event stream: follows the store's change log and turns
// each node's change into one server-sent event ("event: node", its data a
// JSON object with the node's id, name, pending, online, server and what
// changed: pending, joined, approved, online, offline, updated or removed).
// A new access policy is "event: policy". When the log no longer reaches
// back, one "event: reload" says to read everything again. Pure but for the clock-free state it
// keeps.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "control/store/store.h"

namespace control {

class NodeEvents {
 public:
  // Starts from the network as it is.
  void reset(const std::vector<NodeState>& states);
  // The events of a batch of changes, as SSE text.
  [[nodiscard]] std::string events(const ChangeBatch& batch);

 private:
  struct Seen {
    std::string name;
    bool pending = false;
    bool online = false;
  };
  std::map<std::string, Seen> nodes_;  // by id
};

// One server-sent event of this type and data.
[[nodiscard]] std::string sseEvent(const std::string& type, const std::string& data);

}  // namespace control
