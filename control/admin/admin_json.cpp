/*
 * Shapes store records into the JSON documents of the admin API. Each document is built afresh
 * from the arguments, with no state kept between calls. Times become RFC 3339 text, and null marks
 * the optional ones that are absent. Node documents start from recordJson() and add what the store
 * keeps outside the record, looked up by node key.
 */
#include "control/admin/admin_json.h"

#include "control/admin/listings.h"
#include "control/base/timestamp.h"

namespace control {

namespace {

// Zero means not set here, so a join key that was not revoked shows null and not a date in 1970.
json timeOrNull(std::int64_t t) {
  return t == 0 ? json(nullptr) : json(rfc3339(t));
}

}  // namespace

json recordJson(const NodeRecord& r) {
  json ips = json::array();
  // A missing address is left out, not written as an empty string, so ips holds none, one or two
  // entries, IPv4 first.
  if (!r.ipv4.empty()) ips.push_back(r.ipv4);
  if (!r.ipv6.empty()) ips.push_back(r.ipv6);
  return json{{"id", r.id}, {"name", r.name},       {"tags", r.tags},          {"ips", ips},
              {"os", r.os}, {"pending", r.pending}, {"ephemeral", r.ephemeral}};
}

json nodeJson(const NodeState& node, const std::map<std::string, std::int64_t>& lastSeen,
              const std::map<std::string, std::int64_t>& keyExpiries) {
  json j = recordJson(node.record);
  // nodesDocument() passes only registered nodes, for which the field would be false each time.
  j.erase("pending");
  j["online"] = node.online;
  auto seen = lastSeen.find(node.record.nodeKey);
  j["lastSeen"] = seen == lastSeen.end() ? json(nullptr) : json(rfc3339(seen->second));
  auto expiry = keyExpiries.find(node.record.nodeKey);
  // Null comes about in two ways: no entry for this node key, or an entry of 0.
  j["keyExpiry"] = expiry == keyExpiries.end() ? json(nullptr) : timeOrNull(expiry->second);
  // A server id still held in the state of an offline node is not shown.
  j["server"] = node.online && !node.serverId.empty() ? json(node.serverId) : json(nullptr);
  return j;
}

json nodesDocument(const std::vector<NodeState>& states,
                   const std::map<std::string, std::int64_t>& lastSeen,
                   const std::map<std::string, std::int64_t>& keyExpiries) {
  json nodes = json::array();
  for (const NodeState& s : states) {
    if (!s.record.pending) nodes.push_back(nodeJson(s, lastSeen, keyExpiries));
  }
  return json{{"nodes", nodes}};
}

json pendingDocument(const std::vector<NodeRecord>& nodes,
                     const std::map<std::string, std::int64_t>& since) {
  json pending = json::array();
  for (const NodeRecord& n : nodes) {
    if (!n.pending) continue;
    // This map is looked up by node id, unlike lastSeen and keyExpiries, which go by node key.
    auto at = since.find(n.id);
    pending.push_back(
        json{{"id", n.id},
             {"name", n.name},
             {"os", n.os},
             {"since", at == since.end() ? json(nullptr) : json(rfc3339(at->second))}});
  }
  return json{{"pending", pending}};
}

// The caller passes the time in, so that the states of all keys in one document are judged at the
// same moment.
json keysDocument(const std::vector<JoinKeyInfo>& keys, std::int64_t now) {
  json out = json::array();
  for (const JoinKeyInfo& k : keys) {
    out.push_back(json{{"id", k.id},
                       {"created", rfc3339(k.created)},
                       {"reusable", k.kind.reusable},
                       {"ephemeral", k.kind.ephemeral},
                       {"expires", timeOrNull(k.kind.expiresAt)},
                       {"uses", k.uses},
                       {"revoked", timeOrNull(k.revoked)},
                       {"tags", k.kind.tags},
                       {"state", joinKeyState(k, now)}});
  }
  return json{{"keys", out}};
}

json serversDocument(const std::vector<ServerLease>& leases, const std::vector<NodeState>& states,
                     const std::string& self) {
  json out = json::array();
  for (const ServerLease& l : leases) {
    std::int64_t nodes = 0;
    // The whole && is the condition of the ?:, so a node counts only if it is online and on this
    // server. With two nodes on server a, one of them offline, a gets 1.
    for (const NodeState& s : states) nodes += s.online && s.serverId == l.id ? 1 : 0;
    out.push_back(json{{"id", l.id},
                       {"relayAddress", l.relayAddress},
                       {"leaseUntil", rfc3339(l.leaseUntil)},
                       {"nodes", nodes},
                       {"self", l.id == self}});
  }
  return json{{"servers", out}};
}

json logDocument(const std::vector<AuditEntry>& entries) {
  json out = json::array();
  for (const AuditEntry& e : entries) {
    out.push_back(json{{"at", rfc3339(e.at)}, {"who", e.who}, {"what", e.what}, {"from", e.from}});
  }
  return json{{"log", out}};
}

std::string errorBody(const std::string& message) {
  // Going through the JSON writer escapes quotes and line breaks in the message.
  return json{{"error", message}}.dump();
}

}  // namespace control
