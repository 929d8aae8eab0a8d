// The console's tables in the SQLite store: admin tokens (by digest) and the
// audit log, with the listings of servers and pending times it shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/base/result.h"
#include "control/store/sqlite/sqlite_db.h"
#include "control/store/store.h"

namespace control {

// Makes the tables when missing (inside the store's opening transaction).
[[nodiscard]] Result<void> prepareAdminTables(SqliteDb& db);

[[nodiscard]] Result<void> insertAdminToken(SqliteDb& db, const AdminToken& token,
                                            const std::string& digestHex);
[[nodiscard]] Result<std::vector<AdminToken>> listAdminTokens(SqliteDb& db);
[[nodiscard]] Result<void> deleteAdminToken(SqliteDb& db, const std::string& name);
[[nodiscard]] Result<std::optional<AdminToken>> findAdminToken(SqliteDb& db,
                                                               const std::string& digestHex);
[[nodiscard]] Result<void> insertAudit(SqliteDb& db, const AuditEntry& entry);
[[nodiscard]] Result<std::vector<AuditEntry>> readAuditSince(SqliteDb& db, std::int64_t since);
[[nodiscard]] Result<std::vector<ServerLease>> readServerLeases(SqliteDb& db);
[[nodiscard]] Result<std::map<std::string, std::int64_t>> readPendingSince(SqliteDb& db);

}  // namespace control
