// The console's tables in the PostgreSQL store: admin tokens (by digest) and
// the audit log, with the listings of servers and pending times it shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/base/result.h"
#include "control/store/postgres/pg_conn.h"
#include "control/store/store.h"

namespace control {

[[nodiscard]] Result<void> pgInsertAdminToken(PgConn& conn, const AdminToken& token,
                                              const std::string& digestHex);
[[nodiscard]] Result<std::vector<AdminToken>> pgListAdminTokens(PgConn& conn);
[[nodiscard]] Result<void> pgDeleteAdminToken(PgConn& conn, const std::string& name);
[[nodiscard]] Result<std::optional<AdminToken>> pgFindAdminToken(PgConn& conn,
                                                                 const std::string& digestHex);
[[nodiscard]] Result<void> pgInsertAudit(PgConn& conn, const AuditEntry& entry);
[[nodiscard]] Result<std::vector<AuditEntry>> pgReadAuditSince(PgConn& conn, std::int64_t since);
[[nodiscard]] Result<std::vector<ServerLease>> pgReadServerLeases(PgConn& conn);
[[nodiscard]] Result<std::map<std::string, std::int64_t>> pgReadPendingSince(PgConn& conn);

}  // namespace control
