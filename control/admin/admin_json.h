// The admin API's JSON documents (docs/admin-api.md describes them). Pure.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control/store/store.h"

namespace control {

using json = nlohmann::json;

// One registered node: id, name, tags, ips, online, lastSeen, keyExpiry,
// server (and os, ephemeral).
// lastSeen and keyExpiries are by node key, as the store gives them.
[[nodiscard]] json nodeJson(const NodeState& node,
                            const std::map<std::string, std::int64_t>& lastSeen,
                            const std::map<std::string, std::int64_t>& keyExpiries);
// {"nodes": [...]}: the registered nodes (pending ones are left out).
[[nodiscard]] json nodesDocument(const std::vector<NodeState>& states,
                                 const std::map<std::string, std::int64_t>& lastSeen,
                                 const std::map<std::string, std::int64_t>& keyExpiries);
// {"pending": [{"id", "name", "os", "since"}]}.
[[nodiscard]] json pendingDocument(const std::vector<NodeRecord>& nodes,
                                   const std::map<std::string, std::int64_t>& since);
// A node's record as a change gives it back.
[[nodiscard]] json recordJson(const NodeRecord& record);
// {"keys": [...]}, never the keys themselves.
[[nodiscard]] json keysDocument(const std::vector<JoinKeyInfo>& keys, std::int64_t now);
// {"servers": [{"id", "relayAddress", "leaseUntil", "nodes", "self"}]}.
[[nodiscard]] json serversDocument(const std::vector<ServerLease>& leases,
                                   const std::vector<NodeState>& states, const std::string& self);
// {"log": [{"at", "who", "what", "from"}]}.
[[nodiscard]] json logDocument(const std::vector<AuditEntry>& entries);

// {"error": message}.
[[nodiscard]] std::string errorBody(const std::string& message);

}  // namespace control
