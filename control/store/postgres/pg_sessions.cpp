/*
 * Keeps the rows that say which server a node is connected to, which one holds its relay
 * connection and when it was last connected. A lapsed server is found and locked first, then
 * deleted, which ends its sessions and stamps last_seen for their nodes. Session batches do the
 * same for single nodes: kOnline writes sessions, kOffline ends them, and markSeen stamps the
 * ended ones. Nothing here begins or commits a transaction, so row locks last until the caller's
 * ends, and the caller logs the changed nodes before it commits.
 */
#include "control/store/postgres/pg_sessions.h"

#include <map>

#include "control/base/crypto.h"
#include "control/store/endpoints_column.h"
#include "control/store/postgres/pg_node_rows.h"

namespace control {

namespace {

// For statements whose rows and counts do not matter: only the error is passed on.
Result<void> run(PgConn& conn, const char* sql, std::initializer_list<PgParam> params) {
  if (auto r = conn.exec(sql, params); !r) return std::unexpected(r.error());
  return {};
}

// The nodes a statement's RETURNING node_id, node_key gave.
void collect(const PgResult& r, std::vector<PgChangedNode>& out) {
  // Reads by position, so the statement must return the id first and the key second; the key is
  // raw bytes, not hex.
  for (int i = 0; i < r.rows(); ++i) out.emplace_back(r.text(i, 0), r.bytes(i, 1));
}

// Sessions on this server with these endpoints, for the registered nodes
// among the keys (hex). A session that is already so touches no row; the
// nodes' rows are held against a removal meanwhile, so that no session
// outlives its node, and taken in key order, so that two servers writing
// overlapping batches cannot deadlock.
constexpr const char* kOnline = R"sql(
INSERT INTO sessions (node_key, node_id, server_id, endpoints, since)
SELECT n.node_key, n.id, $1, u.endpoints, now()
FROM unnest($2::text[], $3::text[]) AS u(key, endpoints)
JOIN nodes n ON n.node_key = decode(u.key, 'hex')
ORDER BY n.node_key FOR KEY SHARE OF n
ON CONFLICT (node_key) DO UPDATE SET endpoints = excluded.endpoints,
  since = CASE WHEN sessions.server_id = excluded.server_id THEN sessions.since
          ELSE excluded.since END,
  server_id = excluded.server_id
WHERE sessions.server_id <> excluded.server_id OR sessions.endpoints <> excluded.endpoints
RETURNING node_id, node_key
)sql";

// The sessions of these keys (hex) that this server holds end.
constexpr const char* kOffline = R"sql(
DELETE FROM sessions WHERE server_id = $1
  AND node_key IN (SELECT decode(key, 'hex') FROM unnest($2::text[]) AS u(key))
RETURNING node_id, node_key
)sql";

// These nodes were last connected now (the store's clock).
Result<void> markSeen(PgConn& conn, const std::vector<PgChangedNode>& nodes) {
  // The keys must be distinct: PostgreSQL refuses an ON CONFLICT DO UPDATE that meets the same row
  // twice in one statement. They are, since sessions holds one row for a node key.
  if (nodes.empty()) return {};
  std::vector<std::string> keys;
  for (const PgChangedNode& n : nodes) keys.push_back(hexEncode(n.second));
  // The floor keeps the time from running ahead: 1700000000.9 is stored as 1700000000, where a
  // bare cast to bigint would round it up to 1700000001.
  return run(conn,
             "INSERT INTO last_seen (node_key, at) "
             "SELECT decode(key, 'hex'), floor(extract(epoch FROM now()))::bigint "
             "FROM unnest($1::text[]) AS u(key) "
             "ON CONFLICT (node_key) DO UPDATE SET at = excluded.at",
             {pgTextArray(keys)});
}

}  // namespace

Result<void> pgWriteLease(PgConn& conn, const ServerInfo& self, std::int64_t seconds) {
  // The end of the lease is computed by the database, so servers with differing clocks agree on
  // it. With 30 seconds, a lease written at 12:00:00 runs until 12:00:30, and each renewal
  // replaces that time instead of adding to it.
  return run(
      conn,
      "INSERT INTO servers (id, relay_address, lease_until) "
      "VALUES ($1, $2, now() + $3::bigint * interval '1 second') ON CONFLICT (id) DO "
      "UPDATE SET relay_address = excluded.relay_address, lease_until = excluded.lease_until",
      {self.id, self.relayAddress, seconds});
}

Result<std::vector<std::string>> pgLapsedServers(PgConn& conn) {
  // The row locks make a renewal of one of these leases wait until the caller's transaction ends.
  // Taking them in id order keeps two servers that expire the same rows from blocking each other.
  auto r = conn.exec("SELECT id FROM servers WHERE lease_until < now() ORDER BY id FOR UPDATE");
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> out;
  for (int i = 0; i < r->rows(); ++i) out.push_back(r->text(i, 0));
  return out;
}

Result<std::vector<PgChangedNode>> pgDeleteServer(PgConn& conn, const std::string& serverId) {
  // The deleted sessions are joined to nodes for their ids and order. An unknown server id deletes
  // nothing and gives an empty list, not an error.
  auto gone = conn.exec(
      "WITH gone AS (DELETE FROM sessions WHERE server_id = $1 RETURNING node_key) "
      "SELECT n.id, n.node_key FROM gone JOIN nodes n ON n.node_key = gone.node_key "
      "ORDER BY n.seq",
      {serverId});
  if (!gone) return std::unexpected(gone.error());
  std::vector<PgChangedNode> out;
  for (int i = 0; i < gone->rows(); ++i) out.emplace_back(gone->text(i, 0), gone->bytes(i, 1));
  if (auto r = markSeen(conn, out); !r) return std::unexpected(r.error());
  if (auto r = run(conn, "DELETE FROM relay_holders WHERE server_id = $1", {serverId}); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = run(conn, "DELETE FROM servers WHERE id = $1", {serverId}); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

Result<std::vector<PgChangedNode>> pgWriteSessions(PgConn& conn, const std::string& serverId,
                                                   std::span<const SessionUpdate> updates) {
  // A node's last update in the batch is the one that counts.
  std::map<std::string, const SessionUpdate*> last;
  // A later update overwrites an earlier one for the same key: online then offline leaves just the
  // offline one. This also keeps keys distinct, which kOnline's ON CONFLICT DO UPDATE needs.
  for (const SessionUpdate& u : updates) last[u.nodeKey] = &u;
  std::vector<std::string> onKeys, onEndpoints, offKeys;
  for (const auto& [key, u] : last) {
    if (u->online) {
      onKeys.push_back(hexEncode(key));
      onEndpoints.push_back(endpointsText(u->endpoints));
    } else {
      offKeys.push_back(hexEncode(key));
    }
  }
  std::vector<PgChangedNode> changed;
  if (!onKeys.empty()) {
    // The two arrays are filled together, so unnest pairs each key with its own endpoints. Keys of
    // nodes that are not registered drop out in the join. A session that moves here from another
    // server gets a new since; one that only changes endpoints keeps the old.
    auto r = conn.exec(kOnline, {serverId, pgTextArray(onKeys), pgTextArray(onEndpoints)});
    if (!r) return std::unexpected(r.error());
    collect(*r, changed);
  }
  if (!offKeys.empty()) {
    // Only sessions held by this server end. If a node has moved from server A to B, a late
    // offline update from A matches no row and B's session stays.
    auto r = conn.exec(kOffline, {serverId, pgTextArray(offKeys)});
    if (!r) return std::unexpected(r.error());
    std::vector<PgChangedNode> ended;
    collect(*r, ended);
    if (auto s = markSeen(conn, ended); !s) return std::unexpected(s.error());
    changed.insert(changed.end(), ended.begin(), ended.end());
  }
  return changed;
}

Result<void> pgDeleteSessionsOfNode(PgConn& conn, const std::string& nodeKey) {
  if (auto r = run(conn, "DELETE FROM sessions WHERE node_key = $1", {PgParam::raw(nodeKey)}); !r) {
    return r;
  }
  // last_seen goes too, so a removed key leaves no time behind. Having no row in one of these
  // tables is not an error.
  if (auto r = run(conn, "DELETE FROM last_seen WHERE node_key = $1", {PgParam::raw(nodeKey)});
      !r) {
    return r;
  }
  return run(conn, "DELETE FROM relay_holders WHERE node_key = $1", {PgParam::raw(nodeKey)});
}

Result<std::map<std::string, std::int64_t>> pgReadLastSeen(PgConn& conn) {
  auto r = conn.exec("SELECT node_key, at FROM last_seen");
  if (!r) return std::unexpected(r.error());
  std::map<std::string, std::int64_t> out;
  for (int i = 0; i < r->rows(); ++i) out[r->bytes(i, 0)] = r->integer(i, 1);
  return out;
}

Result<void> pgWriteRelayHolder(PgConn& conn, const std::string& nodeKey,
                                const std::string& serverId) {
  // A node key has one holder, and the latest writer replaces the one before.
  return run(conn,
             "INSERT INTO relay_holders (node_key, server_id) VALUES ($1, $2) "
             "ON CONFLICT (node_key) DO UPDATE SET server_id = excluded.server_id",
             {PgParam::raw(nodeKey), serverId});
}

Result<void> pgDeleteRelayHolder(PgConn& conn, const std::string& nodeKey,
                                 const std::string& serverId) {
  // The server must still be the holder: when B has taken over from A, A's late clear deletes
  // nothing.
  return run(conn, "DELETE FROM relay_holders WHERE node_key = $1 AND server_id = $2",
             {PgParam::raw(nodeKey), serverId});
}

Result<std::optional<ServerInfo>> pgReadRelayHolder(PgConn& conn, const std::string& nodeKey) {
  // A lease still counts at the very second it ends, the exact opposite of the test in
  // pgLapsedServers, so a server is either usable here or lapsed there.
  auto r = conn.exec(
      "SELECT s.id, s.relay_address FROM relay_holders h JOIN servers s ON s.id = h.server_id "
      "WHERE h.node_key = $1 AND s.lease_until >= now()",
      {PgParam::raw(nodeKey)});
  if (!r) return std::unexpected(r.error());
  // A success that holds nothing: the node has no holder, or its holder's lease has run out.
  if (r->rows() == 0) return std::optional<ServerInfo>();
  return std::optional<ServerInfo>(ServerInfo{r->text(0, 0), r->text(0, 1)});
}

}  // namespace control
