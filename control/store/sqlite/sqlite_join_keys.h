// The join keys' table of the SQLite store: adding, listing, revoking and
// using keys. Each function runs inside the caller's transaction (or as one
// statement); the caller owns the database. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/base/result.h"
#include "control/store/sqlite/sqlite_db.h"
#include "control/store/store.h"

namespace control {

// Creates the table, or brings one of an older layout up to date.
[[nodiscard]] Result<void> prepareJoinKeys(SqliteDb& db);
[[nodiscard]] Result<std::string> insertJoinKey(SqliteDb& db, const std::string& digestHex,
                                                const JoinKeyKind& kind, std::int64_t now);
[[nodiscard]] Result<std::vector<JoinKeyInfo>> listJoinKeys(SqliteDb& db);
// Marks the key revoked at `now` (it stays listed, and is refused from then
// on); fails when no key has the id or it is revoked already.
[[nodiscard]] Result<void> markJoinKeyRevoked(SqliteDb& db, const std::string& id,
                                              std::int64_t now);
// Counts one use of the key by the node `nodeId` and gives its kind; a
// refusal (for the client) when the key is unknown, used up or expired.
[[nodiscard]] Result<JoinKeyKind> useJoinKey(SqliteDb& db, const std::string& digestHex,
                                             const std::string& nodeId, std::int64_t now);
// Counts one use of the key by a node already registered, unless that node
// was the last to use it or the key would be refused; true when counted.
[[nodiscard]] Result<bool> countKnownNodeUse(SqliteDb& db, const std::string& digestHex,
                                             const std::string& nodeId, std::int64_t now);

}  // namespace control
