// The join keys' table of the PostgreSQL store: adding, listing, revoking and
// using keys. Using one locks its row, so that of two registrations racing
// for a one-use key through two connections the second waits, then finds it
// used. Each function runs inside the caller's transaction or as one
// statement.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/base/result.h"
#include "control/store/postgres/pg_conn.h"
#include "control/store/store.h"

namespace control {

[[nodiscard]] Result<std::string> pgInsertJoinKey(PgConn& conn, const std::string& digestHex,
                                                  const JoinKeyKind& kind, std::int64_t now);
[[nodiscard]] Result<std::vector<JoinKeyInfo>> pgListJoinKeys(PgConn& conn);
// Marks the key revoked at `now` (it stays listed, and is refused from then
// on); fails when no key has the id or it is revoked already.
[[nodiscard]] Result<void> pgMarkJoinKeyRevoked(PgConn& conn, const std::string& id,
                                                std::int64_t now);
// Counts one use of the key by the node `nodeId` and gives its kind; a
// refusal (for the client) when the key is unknown, used up or expired.
[[nodiscard]] Result<JoinKeyKind> pgUseJoinKey(PgConn& conn, const std::string& digestHex,
                                               const std::string& nodeId, std::int64_t now);
// Counts one use of the key by a node already registered, unless that node
// was the last to use it or the key would be refused; true when counted.
[[nodiscard]] Result<bool> pgCountKnownNodeUse(PgConn& conn, const std::string& digestHex,
                                               const std::string& nodeId, std::int64_t now);

}  // namespace control
