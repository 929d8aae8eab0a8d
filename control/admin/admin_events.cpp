/*
 * Turns batches of store changes into server-sent event text by comparing each changed node with
 * what was last seen of it. reset() lays down the starting picture; events() reports against it
 * and updates it as it goes, so a second change of a node in one batch is judged against the
 * first.
 */
#include "control/admin/admin_events.h"

#include "control/admin/admin_json.h"

namespace control {

std::string sseEvent(const std::string& type, const std::string& data) {
  // The data must hold no line break, which would end the field; dump() without indentation writes
  // none.
  return "event: " + type + "\ndata: " + data + "\n\n";
}

void NodeEvents::reset(const std::vector<NodeState>& states) {
  nodes_.clear();
  for (const NodeState& s : states) {
    nodes_[s.record.id] = Seen{s.record.name, s.record.pending, s.online};
  }
}

std::string NodeEvents::events(const ChangeBatch& batch) {
  if (batch.reloadAll) {
    // Without a reset() after this, a known node's next change would read as joined or pending.
    nodes_.clear();
    return sseEvent("reload", "{}");
  }
  std::string out;
  if (batch.policyChanged) out += sseEvent("policy", "{}");
  for (const NodeChange& c : batch.changes) {
    auto before = nodes_.find(c.nodeId);
    json data{{"id", c.nodeId}};
    if (!c.state) {
      if (before == nodes_.end()) continue;
      data["name"] = before->second.name;
      data["change"] = "removed";
      nodes_.erase(before);
      out += sseEvent("node", data.dump());
      continue;
    }
    const NodeState& s = *c.state;
    // The first case that matches wins: a node approved and come online in one change is reported
    // as approved, with online true beside it.
    std::string change = "updated";
    if (before == nodes_.end()) {
      change = s.record.pending ? "pending" : "joined";
    } else if (before->second.pending && !s.record.pending) {
      change = "approved";
    } else if (before->second.online != s.online) {
      change = s.online ? "online" : "offline";
    }
    nodes_[c.nodeId] = Seen{s.record.name, s.record.pending, s.online};
    data["name"] = s.record.name;
    data["pending"] = s.record.pending;
    data["online"] = s.online;
    data["server"] = s.online && !s.serverId.empty() ? json(s.serverId) : json(nullptr);
    data["change"] = change;
    out += sseEvent("node", data.dump());
  }
  return out;
}

}  // namespace control
