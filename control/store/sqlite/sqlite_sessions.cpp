/*
 * Records which server each node is connected to, which server holds its relay, when it was last
 * connected, and until when each server's lease runs. prepareSessions creates the tables the rest
 * depends on. writeSessions takes a server's reports through applyOne, which says whether anything
 * changed, and only then appends a change for the node. deleteServer does the same in bulk for a
 * server that is gone, such as one named by lapsedServers. The functions with several statements
 * need one transaction around them.
 */
#include "control/store/sqlite/sqlite_sessions.h"

#include "control/store/endpoints_column.h"
#include "control/store/sqlite/sqlite_changes.h"
#include "control/store/sqlite/sqlite_node_rows.h"

namespace control {

namespace {

// node_key is the primary key of sessions and relay_holders, so a node has at most one of each
// across all servers. No foreign key ties them to `servers`: deleteServer has to clear them
// itself, and the two indexes serve its lookups by server.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS servers (
  id            TEXT PRIMARY KEY,
  relay_address TEXT NOT NULL,
  lease_until   INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  node_key  BLOB PRIMARY KEY,
  server_id TEXT NOT NULL,
  endpoints TEXT NOT NULL,
  since     INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sessions_server ON sessions (server_id);
CREATE TABLE IF NOT EXISTS relay_holders (
  node_key  BLOB PRIMARY KEY,
  server_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS relay_holders_server ON relay_holders (server_id);
CREATE TABLE IF NOT EXISTS last_seen (
  node_key BLOB PRIMARY KEY,
  at       INTEGER NOT NULL
);
)sql";

// Binds the value as text, so it suits server ids but not node keys, which are blobs. Matching no
// row is a success.
Result<void> runWithText(SqliteDb& db, const char* sql, const std::string& value) {
  auto s = db.prepare(sql);
  if (!s) return std::unexpected(s.error());
  s->bind(1, value);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return {};
}

// The statements of one batch of session updates, made once for the batch.
struct SessionStatements {
  SqliteStmt nodeId;   // the registered node's id by key
  SqliteStmt current;  // the node's session now
  SqliteStmt upsert;   // the session on this server with these endpoints
  SqliteStmt endOwn;   // the session ends when this server holds it
  SqliteStmt seen;     // the node was last connected now
  ChangeAppender changes;

  // When one statement fails to prepare, those made before it are finalized as their results go
  // out of scope.
  static Result<SessionStatements> prepare(SqliteDb& db, std::int64_t now) {
    auto nodeId = db.prepare("SELECT id FROM nodes WHERE node_key = ?");
    if (!nodeId) return std::unexpected(nodeId.error());
    auto current = db.prepare("SELECT server_id, endpoints FROM sessions WHERE node_key = ?");
    if (!current) return std::unexpected(current.error());
    // `since` is when the node came to its present server. With a row of server a since 100, an
    // update at 150 from a keeps 100, and one from b sets 150. Plain column names here mean the
    // row as it was, so setting server_id in the same statement does not disturb the comparison.
    auto upsert = db.prepare(
        "INSERT INTO sessions (node_key, server_id, endpoints, since) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (node_key) DO UPDATE SET endpoints = excluded.endpoints, "
        "since = CASE WHEN server_id = excluded.server_id THEN since ELSE excluded.since END, "
        "server_id = excluded.server_id");
    if (!upsert) return std::unexpected(upsert.error());
    // The server id is part of the match so that a late offline report from server a cannot end a
    // session that has moved to server b.
    auto endOwn = db.prepare("DELETE FROM sessions WHERE node_key = ? AND server_id = ?");
    if (!endOwn) return std::unexpected(endOwn.error());
    auto seen = db.prepare("INSERT OR REPLACE INTO last_seen (node_key, at) VALUES (?, ?)");
    if (!seen) return std::unexpected(seen.error());
    auto changes = ChangeAppender::prepare(db, now);
    if (!changes) return std::unexpected(changes.error());
    return SessionStatements{std::move(*nodeId), std::move(*current), std::move(*upsert),
                             std::move(*endOwn), std::move(*seen),    std::move(*changes)};
  }
};

// Whether the update changed the node's session.
Result<bool> applyOne(SqliteDb& db, SessionStatements& st, const std::string& serverId,
                      const SessionUpdate& u, std::int64_t now) {
  if (!u.online) {
    st.endOwn.reset().bindBlob(1, u.nodeKey).bind(2, serverId);
    if (auto r = st.endOwn.step(); !r) return std::unexpected(r.error());
    // changes() has to be read before the next write replaces its count. 0 means this server held
    // no session for the node, so the last-seen time stays as it was.
    if (db.changes() == 0) return false;
    st.seen.reset().bindBlob(1, u.nodeKey).bind(2, now);
    if (auto r = st.seen.step(); !r) return std::unexpected(r.error());
    return true;
  }
  // Endpoints are turned into their column text first, so that they can be compared with the
  // stored value directly.
  const std::string endpoints = endpointsText(u.endpoints);
  st.current.reset().bindBlob(1, u.nodeKey);
  auto row = st.current.step();
  if (!row) return std::unexpected(row.error());
  // A report that repeats the stored server and endpoints writes nothing, so it adds no change
  // entry either.
  if (*row && st.current.text(0) == serverId && st.current.text(1) == endpoints) return false;
  // This also takes over a session that another server holds: the latest report wins.
  st.upsert.reset().bindBlob(1, u.nodeKey).bind(2, serverId).bind(3, endpoints).bind(4, now);
  if (auto r = st.upsert.step(); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace

Result<void> prepareSessions(SqliteDb& db) {
  return db.exec(kTables);
}

Result<void> writeLease(SqliteDb& db, const ServerInfo& self, std::int64_t leaseUntil) {
  // The first call adds the server; later ones renew its lease and may change its relay address.
  auto s = db.prepare(
      "INSERT INTO servers (id, relay_address, lease_until) VALUES (?, ?, ?) ON CONFLICT (id) "
      "DO UPDATE SET relay_address = excluded.relay_address, lease_until = excluded.lease_until");
  if (!s) return std::unexpected(s.error());
  s->bind(1, self.id).bind(2, self.relayAddress).bind(3, leaseUntil);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<std::string>> lapsedServers(SqliteDb& db, std::int64_t now) {
  // The test is strict: a lease until 100 still holds at 100 and has lapsed at 101.
  // readRelayHolder uses the matching >=, so a server is never both lapsed and usable at the same
  // time.
  auto s = db.prepare("SELECT id FROM servers WHERE lease_until < ? ORDER BY id");
  if (!s) return std::unexpected(s.error());
  s->bind(1, now);
  std::vector<std::string> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(s->text(0));
  }
  return out;
}

Result<void> deleteServer(SqliteDb& db, const std::string& serverId, std::int64_t now) {
  // The changes and the last-seen times are written before the deletes below. The last-seen
  // statement takes its nodes from the server's session rows and would find none afterwards.
  if (auto r = appendChangesOfServer(db, serverId, now); !r) return r;
  auto seen = db.prepare(
      "INSERT OR REPLACE INTO last_seen (node_key, at) SELECT node_key, ? FROM sessions "
      "WHERE server_id = ?");
  if (!seen) return std::unexpected(seen.error());
  seen->bind(1, now).bind(2, serverId);
  if (auto r = seen->step(); !r) return std::unexpected(r.error());
  for (const char* sql :
       {"DELETE FROM sessions WHERE server_id = ?", "DELETE FROM relay_holders WHERE server_id = ?",
        "DELETE FROM servers WHERE id = ?"}) {
    if (auto r = runWithText(db, sql, serverId); !r) return r;
  }
  return {};
}

Result<void> writeSessions(SqliteDb& db, const std::string& serverId,
                           std::span<const SessionUpdate> updates, std::int64_t now) {
  auto st = SessionStatements::prepare(db, now);
  if (!st) return std::unexpected(st.error());
  // Updates apply in order, so of two for one node the later one decides. An error stops the batch
  // midway and leaves the earlier updates for the caller to roll back.
  for (const SessionUpdate& u : updates) {
    st->nodeId.reset().bindBlob(1, u.nodeKey);
    auto known = st->nodeId.step();
    if (!known) return std::unexpected(known.error());
    // Skipping lets the rest of the batch go on and keeps sessions from being stored for keys
    // without a registered node.
    if (!*known) continue;  // unknown, or waiting for approval
    const std::string nodeId = st->nodeId.text(0);
    auto changed = applyOne(db, *st, serverId, u, now);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) continue;
    // The change is appended after the session is written and only when it differs from before.
    if (auto r = st->changes.add(nodeId, u.nodeKey); !r) return r;
  }
  return {};
}

// Clears what these tables hold about one node. Unlike deleteServer it appends no change and drops
// the last-seen time instead of setting it.
Result<void> deleteSessionsOfNode(SqliteDb& db, const std::string& nodeKey) {
  for (const char* sql :
       {"DELETE FROM sessions WHERE node_key = ?", "DELETE FROM relay_holders WHERE node_key = ?",
        "DELETE FROM last_seen WHERE node_key = ?"}) {
    auto s = db.prepare(sql);
    if (!s) return std::unexpected(s.error());
    s->bindBlob(1, nodeKey);
    if (auto r = s->step(); !r) return std::unexpected(r.error());
  }
  return {};
}

Result<void> writeRelayHolder(SqliteDb& db, const std::string& nodeKey,
                              const std::string& serverId) {
  // Replacing the row means that the last server to claim the node becomes its holder.
  auto s = db.prepare("INSERT OR REPLACE INTO relay_holders (node_key, server_id) VALUES (?, ?)");
  if (!s) return std::unexpected(s.error());
  s->bindBlob(1, nodeKey).bind(2, serverId);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return {};
}

Result<void> deleteRelayHolder(SqliteDb& db, const std::string& nodeKey,
                               const std::string& serverId) {
  // The server id in the match keeps a server that has lost the node from removing the new
  // holder's row.
  auto s = db.prepare("DELETE FROM relay_holders WHERE node_key = ? AND server_id = ?");
  if (!s) return std::unexpected(s.error());
  s->bindBlob(1, nodeKey).bind(2, serverId);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return {};
}

Result<std::optional<ServerInfo>> readRelayHolder(SqliteDb& db, const std::string& nodeKey,
                                                  std::int64_t now) {
  // A holder counts only while its server has a row and a running lease, so a stale relay_holders
  // row gives an empty value, not the address of a server that is gone.
  auto s = db.prepare(
      "SELECT s.id, s.relay_address FROM relay_holders h JOIN servers s ON s.id = h.server_id "
      "WHERE h.node_key = ? AND s.lease_until >= ?");
  if (!s) return std::unexpected(s.error());
  s->bindBlob(1, nodeKey).bind(2, now);
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ServerInfo>();
  return std::optional<ServerInfo>(ServerInfo{s->text(0), s->text(1)});
}

Result<std::map<std::string, std::int64_t>> readLastSeen(SqliteDb& db) {
  // Times are written when a session ends, so a node still in its first session has no entry here.
  return readKeyedIntegers(db, "SELECT node_key, at FROM last_seen");
}

}  // namespace control
