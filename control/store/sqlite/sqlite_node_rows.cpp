/*
 * Turns rows of registered and pending nodes into records and states, reading columns by position.
 * Each SELECT list must therefore keep the order its reader expects: kStateSelect starts with the
 * eight columns recordOf reads and adds the session's server and endpoints as 8 and 9.
 * readNodeStates and NodeStateReader share the same conversions, so a node looks the same in the
 * full list and when read alone.
 */
#include "control/store/sqlite/sqlite_node_rows.h"
#include "control/store/endpoints_column.h"
#include "control/store/tags_column.h"

namespace control {

namespace {

// The registered node's columns, then its session's server and endpoints
// (NULL when offline).
const std::string kStateSelect =
    "SELECT n.id, n.name, n.node_key, n.os, n.ipv4, n.ipv6, n.ephemeral, n.tags, s.server_id, "
    "s.endpoints FROM nodes n LEFT JOIN sessions s ON s.node_key = n.node_key";

// The columns that nodes and pending share, first in both row shapes.
NodeRecord identityOf(const SqliteStmt& s) {
  NodeRecord r;
  r.id = s.text(0);
  r.name = s.text(1);
  r.nodeKey = s.text(2);
  r.os = s.text(3);
  return r;
}

// The left join gives a row for a node without a session too. Its server id then reads as empty,
// which is what marks the node offline, and the endpoints are left alone.
NodeState stateOf(const SqliteStmt& s) {
  NodeState state;
  state.record = recordOf(s);
  state.serverId = s.text(8);
  state.online = !state.serverId.empty();
  if (state.online) state.endpoints = endpointsOf(s.text(9));
  return state;
}

NodeState pendingStateOf(const SqliteStmt& s) {
  NodeState state;
  state.record = pendingOf(s);
  return state;
}

}  // namespace

NodeRecord recordOf(const SqliteStmt& s) {
  NodeRecord r = identityOf(s);
  r.ipv4 = s.text(4);
  r.ipv6 = s.text(5);
  r.ephemeral = s.integer(6) != 0;
  r.tags = tagsOf(s.text(7));
  return r;
}

NodeRecord pendingOf(const SqliteStmt& s) {
  NodeRecord r = identityOf(s);
  r.pending = true;
  return r;
}

// Two queries build the list, so the caller should hold one transaction around them: a node that
// moved from pending to registered in between would be in neither result.
Result<std::vector<NodeState>> readNodeStates(SqliteDb& db) {
  std::vector<NodeState> out;
  auto s = db.prepare(kStateSelect + " ORDER BY n.seq");
  if (!s) return std::unexpected(s.error());
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(stateOf(*s));
  }
  auto p = db.prepare(std::string("SELECT ") + kPendingColumns + " FROM pending ORDER BY seq");
  if (!p) return std::unexpected(p.error());
  for (;;) {
    auto row = p->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(pendingStateOf(*p));
  }
  return out;
}

// The reader owns both statements and has to be destroyed before the connection, since SQLite does
// not close a connection that still has statements.
Result<NodeStateReader> NodeStateReader::prepare(SqliteDb& db) {
  auto registered = db.prepare(kStateSelect + " WHERE n.id = ?");
  if (!registered) return std::unexpected(registered.error());
  auto pending =
      db.prepare(std::string("SELECT ") + kPendingColumns + " FROM pending WHERE id = ?");
  if (!pending) return std::unexpected(pending.error());
  return NodeStateReader(std::move(*registered), std::move(*pending));
}

Result<std::optional<NodeState>> NodeStateReader::read(const std::string& id) {
  // The reset comes before the bind because SQLite refuses new parameters on a statement that was
  // stepped and not reset. The pending table is asked only when no registered node has the id.
  registered_.reset().bind(1, id);
  auto row = registered_.step();
  if (!row) return std::unexpected(row.error());
  if (*row) return std::optional<NodeState>(stateOf(registered_));
  pending_.reset().bind(1, id);
  row = pending_.step();
  if (!row) return std::unexpected(row.error());
  if (*row) return std::optional<NodeState>(pendingStateOf(pending_));
  // An unknown id is a success with an empty value; errors are kept for SQLite failures.
  return std::optional<NodeState>();
}

}  // namespace control
