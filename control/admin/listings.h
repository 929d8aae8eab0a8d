// What `keys` and `nodes` print: a table with a header line, or with --json
// one JSON array of objects (fields as the README lists them). Pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/store/store.h"

namespace control {

// A node as `nodes` lists it.
struct NodeListing {
  NodeRecord record;
  bool online = false;
  std::int64_t lastSeen = 0;    // when its control connection last ended; 0: not known
  std::int64_t keyExpires = 0;  // when its node key stops logging in; 0: never
};

// "usable", "used", "expired" or "revoked" at `now`.
[[nodiscard]] std::string joinKeyState(const JoinKeyInfo& key, std::int64_t now);

[[nodiscard]] std::string keysTable(const std::vector<JoinKeyInfo>& keys, std::int64_t now);
[[nodiscard]] std::string keysJson(const std::vector<JoinKeyInfo>& keys, std::int64_t now);
[[nodiscard]] std::string nodesTable(const std::vector<NodeListing>& nodes);
// An online node's last_seen is `now`.
[[nodiscard]] std::string nodesJson(const std::vector<NodeListing>& nodes, std::int64_t now);

}  // namespace control
