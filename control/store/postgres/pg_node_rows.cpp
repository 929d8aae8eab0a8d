/*
 * Turns rows of nodes and pending into NodeRecord and NodeState values. The decoders read columns
 * by position, so the SELECT lists here and in the header must keep one order: id, name, node_key
 * and os first, then the columns only a registered node has. The list readers put registered nodes
 * before pending ones, each group by seq.
 */
#include "control/store/postgres/pg_node_rows.h"
#include "control/store/endpoints_column.h"
#include "control/store/tags_column.h"

namespace control {

namespace {

// The registered node's columns, then its session's server and endpoints
// (NULL when offline).
constexpr const char* kStateSelect =
    "SELECT n.id, n.name, n.node_key, n.os, n.ipv4, n.ipv6, n.ephemeral, n.tags, s.server_id, "
    "s.endpoints FROM nodes n LEFT JOIN sessions s ON s.node_key = n.node_key ORDER BY n.seq";

// Reads the four columns both tables share; a pending row has nothing more to give, so its other
// fields keep their defaults.
NodeRecord identityOf(const PgResult& r, int row) {
  NodeRecord n;
  n.id = r.text(row, 0);
  n.name = r.text(row, 1);
  n.nodeKey = r.bytes(row, 2);
  n.os = r.text(row, 3);
  return n;
}

}  // namespace

NodeRecord pgRecordOf(const PgResult& r, int row) {
  NodeRecord n = identityOf(r, row);
  n.ipv4 = r.text(row, 4);
  n.ipv6 = r.text(row, 5);
  n.ephemeral = r.boolean(row, 6);
  n.tags = tagsOf(r.text(row, 7));
  return n;
}

NodeRecord pgPendingOf(const PgResult& r, int row) {
  NodeRecord n = identityOf(r, row);
  n.pending = true;
  return n;
}

Result<std::optional<NodeRecord>> pgFindNode(PgConn& conn, const char* column,
                                             const PgParam& value) {
  // One round trip: the registered row first, else the pending one.
  const std::string c(column);
  // The column name is joined into the SQL because a parameter can stand only for a value, so it
  // must be a fixed name that both tables have. The pending half fills its missing columns with
  // empty text and false, since both halves of a UNION need matching columns. False sorts before
  // true, so ORDER BY 9 puts the registered row first.
  auto r = conn.exec(
      "SELECT id, name, node_key, os, ipv4, ipv6, ephemeral, tags, false FROM nodes "
      "WHERE " +
          c +
          " = $1 UNION ALL SELECT id, name, node_key, os, '', '', "
          "false, '', true FROM pending WHERE " +
          c + " = $1 ORDER BY 9 LIMIT 1",
      {value});
  if (!r) return std::unexpected(r.error());
  if (r->rows() == 0) return std::optional<NodeRecord>();
  // SQL numbers the output columns from 1 and libpq from 0: column 9 of the ORDER BY is index 8
  // here.
  if (r->boolean(0, 8)) return std::optional<NodeRecord>(pgPendingOf(*r, 0));
  return std::optional<NodeRecord>(pgRecordOf(*r, 0));
}

namespace {

Result<void> appendPending(PgConn& conn, std::vector<NodeRecord>& out) {
  auto p = conn.exec(std::string("SELECT ") + kPgPendingColumns + " FROM pending ORDER BY seq");
  if (!p) return std::unexpected(p.error());
  for (int i = 0; i < p->rows(); ++i) out.push_back(pgPendingOf(*p, i));
  return {};
}

}  // namespace

Result<std::vector<NodeRecord>> pgReadNodes(PgConn& conn) {
  std::vector<NodeRecord> out;
  auto n = conn.exec(std::string("SELECT ") + kPgNodeColumns + " FROM nodes ORDER BY seq");
  if (!n) return std::unexpected(n.error());
  for (int i = 0; i < n->rows(); ++i) out.push_back(pgRecordOf(*n, i));
  if (auto r = appendPending(conn, out); !r) return std::unexpected(r.error());
  return out;
}

Result<std::vector<NodeState>> pgReadNodeStates(PgConn& conn) {
  std::vector<NodeState> out;
  auto n = conn.exec(kStateSelect);
  if (!n) return std::unexpected(n.error());
  for (int i = 0; i < n->rows(); ++i) {
    NodeState s;
    s.record = pgRecordOf(*n, i);
    // server_id is NOT NULL in sessions, so a NULL here means the LEFT JOIN found no session.
    s.online = !n->isNull(i, 8);
    if (s.online) {
      s.serverId = n->text(i, 8);
      s.endpoints = endpointsOf(n->text(i, 9));
    }
    out.push_back(std::move(s));
  }
  std::vector<NodeRecord> pending;
  if (auto r = appendPending(conn, pending); !r) return std::unexpected(r.error());
  // Pending nodes are listed as offline, with an empty server id and no endpoints.
  for (NodeRecord& p : pending) out.push_back(NodeState{std::move(p), false, {}, {}});
  return out;
}

}  // namespace control
