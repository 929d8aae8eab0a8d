// The SQLite store's access rules: the nodes' and join keys' tags and the
// network's policy with its version. Each function runs inside the caller's
// transaction (or as one statement); not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/base/result.h"
#include "control/store/sqlite/sqlite_db.h"
#include "control/store/store.h"

namespace control {

// One layout step: the tags columns of `nodes` and `join_keys` and the
// policy's table, added to a database that lacks them.
[[nodiscard]] Result<void> prepareAccess(SqliteDb& db);
[[nodiscard]] Result<StoredPolicy> readPolicy(SqliteDb& db);
// The document under the next version, with its change logged.
[[nodiscard]] Result<std::int64_t> writePolicy(SqliteDb& db, const std::string& document,
                                               std::int64_t now);
// The registered node's tags column.
[[nodiscard]] Result<void> writeTags(SqliteDb& db, const std::string& id,
                                     const std::vector<std::string>& tags);

}  // namespace control
