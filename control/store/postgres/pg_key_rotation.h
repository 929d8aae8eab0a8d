// The PostgreSQL store's side of node-key rotation (layout 4): moving a
// node's row (and what hangs on its key: session, expiry, last-seen time)
// to a new key, and the table of keys replaced that way, which log in no
// more. Each function runs inside the caller's transaction.
#pragma once

#include <cstdint>
#include <string>

#include "control/base/result.h"
#include "control/store/postgres/pg_conn.h"

namespace control {

// Moves the registered node of oldKey to newKey, gives newKey the expiry
// (0: none) and keeps oldKey as replaced; the node's id. Fails when no
// registered node has oldKey or a node has newKey already.
[[nodiscard]] Result<std::string> pgMoveNodeKey(PgConn& conn, const std::string& oldKey,
                                                const std::string& newKey, std::int64_t expiresAt,
                                                std::int64_t now);
// Store::keyReplaced.
[[nodiscard]] Result<bool> pgReadKeyReplaced(PgConn& conn, const std::string& nodeKey);

}  // namespace control
