// Reading the PostgreSQL store's node rows: registered nodes (`nodes`),
// waiting ones (`pending`), and registered nodes with their sessions. Each
// function runs inside the caller's transaction or as one statement.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control/base/result.h"
#include "control/store/postgres/pg_conn.h"
#include "control/store/store.h"

namespace control {

// The columns recordOf reads from `nodes`, in its order.
inline constexpr const char* kPgNodeColumns = "id, name, node_key, os, ipv4, ipv6, ephemeral, tags";
// The columns pendingOf reads from `pending`, in its order.
inline constexpr const char* kPgPendingColumns = "id, name, node_key, os";

[[nodiscard]] NodeRecord pgRecordOf(const PgResult& r, int row);
[[nodiscard]] NodeRecord pgPendingOf(const PgResult& r, int row);

// The registered node or else the pending one with this column value
// ("id" or "node_key"); none when there is neither.
[[nodiscard]] Result<std::optional<NodeRecord>> pgFindNode(PgConn& conn, const char* column,
                                                           const PgParam& value);
// Every registered node in the order they were added, then every pending one.
[[nodiscard]] Result<std::vector<NodeRecord>> pgReadNodes(PgConn& conn);
// The same with each registered node's session.
[[nodiscard]] Result<std::vector<NodeState>> pgReadNodeStates(PgConn& conn);

}  // namespace control
