/*
 * Keeps in PostgreSQL which servers are alive, which server holds each node's session and which
 * one holds its relay connection. A server stays alive by renewing its lease; once that lapses,
 * pgLapsedServers() lists it and pgDeleteServer() clears what it held. Functions that change
 * sessions in bulk return the nodes really affected. The first database error is handed back at
 * once, and no function here begins or commits a transaction, so making several statements atomic
 * is up to the caller.
 */
#include "control/pg_sessions.h"

#include <algorithm>
#include <numeric>

#include "control/pg_node_rows.h"

namespace control {

namespace {

Result<void> run(PgConn& conn, const char* sql, std::initializer_list<PgParam> params) {
  if (auto r = conn.exec(sql, params); !r) return std::unexpected(r.error());
  return {};
}

// Whether the update changed the node's session.
Result<bool> applyOne(PgConn& conn, const std::string& serverId, const std::string& nodeId,
                      const SessionUpdate& u) {
  // The server must match too: if a node moved from A to B, a late offline report from A finds B
  // in the row, deletes nothing and gives false.
  if (!u.online) {
    auto r = conn.exec("DELETE FROM sessions WHERE node_key = $1 AND server_id = $2",
                       {PgParam::raw(u.nodeKey), serverId});
    if (!r) return std::unexpected(r.error());
    return r->changed() > 0;
  }
  // A report that repeats the session as it is touches no row.
  auto r = conn.exec(
      "INSERT INTO sessions (node_key, node_id, server_id, endpoints, since) "
      "VALUES ($1, $2, $3, $4, now()) ON CONFLICT (node_key) DO UPDATE SET "
      "endpoints = excluded.endpoints, "
      "since = CASE WHEN sessions.server_id = excluded.server_id THEN sessions.since "
      "ELSE excluded.since END, server_id = excluded.server_id "
      "WHERE sessions.server_id <> excluded.server_id OR sessions.endpoints <> excluded.endpoints",
      {PgParam::raw(u.nodeKey), nodeId, serverId, pgEndpointsText(u.endpoints)});
  if (!r) return std::unexpected(r.error());
  // Zero when the conflict's WHERE clause found the same server and endpoints. New endpoints on
  // the same server keep `since`, while a move to another server restarts it.
  return r->changed() > 0;
}

}  // namespace

// Inserts the server or renews it, with the end of the lease counted on the database's clock, so
// differing clocks of the servers do not matter.
Result<void> pgWriteLease(PgConn& conn, const ServerInfo& self, std::int64_t seconds) {
  return run(
      conn,
      "INSERT INTO servers (id, relay_address, lease_until) "
      "VALUES ($1, $2, now() + $3::bigint * interval '1 second') ON CONFLICT (id) DO "
      "UPDATE SET relay_address = excluded.relay_address, lease_until = excluded.lease_until",
      {self.id, self.relayAddress, seconds});
}

Result<std::vector<std::string>> pgLapsedServers(PgConn& conn) {
  // The row locks last until the caller's transaction ends, so a server renewing its lease
  // meanwhile has to wait. The fixed order lets two callers lock the rows in the same sequence.
  auto r = conn.exec("SELECT id FROM servers WHERE lease_until < now() ORDER BY id FOR UPDATE");
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> out;
  for (int i = 0; i < r->rows(); ++i) out.push_back(r->text(i, 0));
  return out;
}

Result<std::vector<PgChangedNode>> pgDeleteServer(PgConn& conn, const std::string& serverId) {
  // Deletes the sessions and reads their nodes in one statement, as the keys are known only from
  // the deleted rows. A session whose key has no row in nodes is deleted but not returned.
  auto gone = conn.exec(
      "WITH gone AS (DELETE FROM sessions WHERE server_id = $1 RETURNING node_key) "
      "SELECT n.id, n.node_key FROM gone JOIN nodes n ON n.node_key = gone.node_key "
      "ORDER BY n.seq",
      {serverId});
  if (!gone) return std::unexpected(gone.error());
  std::vector<PgChangedNode> out;
  for (int i = 0; i < gone->rows(); ++i) out.emplace_back(gone->text(i, 0), gone->bytes(i, 1));
  if (auto r = run(conn, "DELETE FROM relay_holders WHERE server_id = $1", {serverId}); !r) {
    return std::unexpected(r.error());
  }
  // Last, so that without a surrounding transaction a failure further up leaves the row in place
  // and pgLapsedServers() can still find the server.
  if (auto r = run(conn, "DELETE FROM servers WHERE id = $1", {serverId}); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

Result<std::vector<PgChangedNode>> pgWriteSessions(PgConn& conn, const std::string& serverId,
                                                   std::span<const SessionUpdate> updates) {
  // Rows are locked in the order of their keys, so that two servers writing
  // overlapping batches cannot deadlock; a key's updates keep their order.
  std::vector<std::size_t> order(updates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts positions, as the updates themselves are read-only. Keys b, a, b give the order 1, 0, 2:
  // a first, then both updates of b as they came.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return updates[a].nodeKey < updates[b].nodeKey;
  });
  std::vector<PgChangedNode> changed;
  for (std::size_t i : order) {
    const SessionUpdate& u = updates[i];
    auto known = conn.exec("SELECT id FROM nodes WHERE node_key = $1", {PgParam::raw(u.nodeKey)});
    if (!known) return std::unexpected(known.error());
    if (known->rows() == 0) continue;  // unknown, or waiting for approval
    const std::string nodeId = known->text(0, 0);
    auto did = applyOne(conn, serverId, nodeId, u);
    if (!did) return std::unexpected(did.error());
    // Updates that left the row alone are not reported; a node changed twice in the batch appears
    // twice.
    if (*did) changed.emplace_back(nodeId, u.nodeKey);
  }
  return changed;
}

Result<void> pgDeleteSessionsOfNode(PgConn& conn, const std::string& nodeKey) {
  if (auto r = run(conn, "DELETE FROM sessions WHERE node_key = $1", {PgParam::raw(nodeKey)}); !r) {
    return r;
  }
  return run(conn, "DELETE FROM relay_holders WHERE node_key = $1", {PgParam::raw(nodeKey)});
}

// A node has one holder at most, so the latest server to write takes over from the one before.
Result<void> pgWriteRelayHolder(PgConn& conn, const std::string& nodeKey,
                                const std::string& serverId) {
  return run(conn,
             "INSERT INTO relay_holders (node_key, server_id) VALUES ($1, $2) "
             "ON CONFLICT (node_key) DO UPDATE SET server_id = excluded.server_id",
             {PgParam::raw(nodeKey), serverId});
}

// Matching the server keeps one that has lost the node from removing its successor's row.
Result<void> pgDeleteRelayHolder(PgConn& conn, const std::string& nodeKey,
                                 const std::string& serverId) {
  return run(conn, "DELETE FROM relay_holders WHERE node_key = $1 AND server_id = $2",
             {PgParam::raw(nodeKey), serverId});
}

// Gives an empty optional, not an error, when the node has no holder or the holder's lease has
// lapsed. A lapsed server is thus ignored even before pgDeleteServer() removes its rows.
Result<std::optional<ServerInfo>> pgReadRelayHolder(PgConn& conn, const std::string& nodeKey) {
  auto r = conn.exec(
      "SELECT s.id, s.relay_address FROM relay_holders h JOIN servers s ON s.id = h.server_id "
      "WHERE h.node_key = $1 AND s.lease_until >= now()",
      {PgParam::raw(nodeKey)});
  if (!r) return std::unexpected(r.error());
  if (r->rows() == 0) return std::optional<ServerInfo>();
  return std::optional<ServerInfo>(ServerInfo{r->text(0, 0), r->text(0, 1)});
}

}  // namespace control
