// Reading the SQLite store's node rows: registered nodes (table `nodes`),
// waiting ones (table `pending`), and registered nodes with their sessions.
// Each function runs inside the caller's transaction or as one statement;
// not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control/base/result.h"
#include "control/store/sqlite/sqlite_db.h"
#include "control/store/store.h"

namespace control {

// The columns recordOf reads from `nodes`, in its order.
inline constexpr const char* kNodeColumns = "id, name, node_key, os, ipv4, ipv6, ephemeral, tags";
// The columns pendingOf reads from `pending`, in its order.
inline constexpr const char* kPendingColumns = "id, name, node_key, os";

[[nodiscard]] NodeRecord recordOf(const SqliteStmt& s);
[[nodiscard]] NodeRecord pendingOf(const SqliteStmt& s);

// Every registered node with its session in the order they were added, then
// every pending one (offline, pending set).
[[nodiscard]] Result<std::vector<NodeState>> readNodeStates(SqliteDb& db);

// Reads one node by id, registered or pending, with its session; reuses its
// statements from call to call.
class NodeStateReader {
 public:
  [[nodiscard]] static Result<NodeStateReader> prepare(SqliteDb& db);
  // None when no node has this id.
  [[nodiscard]] Result<std::optional<NodeState>> read(const std::string& id);

 private:
  NodeStateReader(SqliteStmt registered, SqliteStmt pending)
      : registered_(std::move(registered)), pending_(std::move(pending)) {}
  SqliteStmt registered_;
  SqliteStmt pending_;
};

}  // namespace control
