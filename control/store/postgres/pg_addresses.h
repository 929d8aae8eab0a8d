// The address pool and the settings table of the PostgreSQL store, by the
// SQLite store's rules: an index from the lowest one a removed node gave back
// longer ago than the quarantine (setting "address_quarantine", seconds,
// default a day), else the next never used (the network row's counter, taken
// FOR UPDATE, so that registrations through several servers never share
// one). Each function runs inside the caller's transaction.
#pragma once

#include <cstdint>
#include <string>

#include "control/base/result.h"
#include "control/store/postgres/pg_conn.h"

namespace control {

// A value of the settings table; empty when unset.
[[nodiscard]] Result<std::string> pgSetting(PgConn& conn, const std::string& key);
[[nodiscard]] Result<void> pgSetSetting(PgConn& conn, const std::string& key,
                                        const std::string& value);

// An address index for a new registration; a refusal (for the client) when
// the pool is used up.
[[nodiscard]] Result<std::uint32_t> pgTakeAddressIndex(PgConn& conn, std::int64_t now);
// Gives the index of the registered node `nodeId` back to the pool, from `now`.
[[nodiscard]] Result<void> pgReleaseAddressOf(PgConn& conn, const std::string& nodeId,
                                              std::int64_t now);

}  // namespace control
