// The PostgreSQL store's change log: every change appends one row per node
// and notifies `mesh_nodes` with the node's id, in the caller's transaction,
// so that the listeners hear of it only once it committed. Appends take a
// transaction-long lock, which makes sequence numbers commit in their order:
// a reader that saw seq N never later finds a smaller one appear.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "control/base/result.h"
#include "control/store/postgres/pg_conn.h"
#include "control/store/store.h"

namespace control {

// The channel every server listens on.
inline constexpr const char* kPgChangeChannel = "mesh_nodes";

// Node id and node key of one change.
using PgChangedNode = std::pair<std::string, std::string>;

// Appends changes of these nodes, in this order. Call last in a transaction
// (after every other row it locks).
[[nodiscard]] Result<void> pgAppendChanges(PgConn& conn, const std::vector<PgChangedNode>& nodes);
[[nodiscard]] Result<std::int64_t> pgLastChange(PgConn& conn);
// In its own snapshot: the changes after `seq`, one per node, with each
// node's state now.
[[nodiscard]] Result<ChangeBatch> pgChangesSince(PgConn& conn, std::int64_t seq, std::size_t max);
[[nodiscard]] Result<void> pgPruneChanges(PgConn& conn, std::int64_t olderThanSeconds);

}  // namespace control
