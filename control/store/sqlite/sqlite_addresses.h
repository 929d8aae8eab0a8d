// The address pool and the settings table of the SQLite store. Indexes come
// from the lowest one a removed node gave back longer ago than the quarantine
// (setting "address_quarantine", seconds, default a day), else from the next
// never used (setting "next_index"). Each function runs inside the caller's
// transaction; not thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "control/base/result.h"
#include "control/store/sqlite/sqlite_db.h"

namespace control {

// A value of the settings table; empty when unset.
[[nodiscard]] Result<std::string> metaValue(SqliteDb& db, const std::string& key);
[[nodiscard]] Result<void> setMetaValue(SqliteDb& db, const std::string& key,
                                        const std::string& value);

// An address index for a new registration; a refusal (for the client) when
// the pool is used up.
[[nodiscard]] Result<std::uint32_t> takeAddressIndex(SqliteDb& db, std::int64_t now);
// Gives the index of the registered node `nodeId` back to the pool, from `now`.
[[nodiscard]] Result<void> releaseAddressOf(SqliteDb& db, const std::string& nodeId,
                                            std::int64_t now);

}  // namespace control
