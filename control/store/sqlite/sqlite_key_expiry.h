// The SQLite store's table of node-key expiries: when each node key stops
// logging in (seconds since 1970). Each function runs inside the caller's
// transaction, or alone; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "control/base/result.h"
#include "control/store/sqlite/sqlite_db.h"

namespace control {

// Creates the table when missing.
[[nodiscard]] Result<void> prepareKeyExpiry(SqliteDb& db);
// Store::setKeyExpiry.
[[nodiscard]] Result<void> writeKeyExpiry(SqliteDb& db, const std::string& nodeKey,
                                          std::int64_t expiresAt);
// Store::keyExpiry.
[[nodiscard]] Result<std::int64_t> readKeyExpiry(SqliteDb& db, const std::string& nodeKey);
// Store::keyExpiries.
[[nodiscard]] Result<std::map<std::string, std::int64_t>> readKeyExpiries(SqliteDb& db);

}  // namespace control
