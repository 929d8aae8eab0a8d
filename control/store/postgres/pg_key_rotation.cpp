/*
 * Moves a registered node to another key by rewriting the key in the nodes, sessions and last_seen
 * tables, then records the old key and appends a change. Any of these statements can fail midway,
 * so the caller must run the move in a transaction and commit only on success. pgReadKeyReplaced
 * looks up the record that a move leaves.
 */
#include "control/store/postgres/pg_key_rotation.h"

#include "control/store/postgres/pg_changes.h"
#include "control/store/postgres/pg_key_expiry.h"

namespace control {

Result<std::string> pgMoveNodeKey(PgConn& conn, const std::string& oldKey,
                                  const std::string& newKey, std::int64_t expiresAt,
                                  std::int64_t now) {
  // FOR UPDATE holds the node's row until the transaction ends, so two moves of one key cannot
  // both go on at once.
  auto row =
      conn.exec("SELECT id FROM nodes WHERE node_key = $1 FOR UPDATE", {PgParam::raw(oldKey)});
  if (!row) return std::unexpected(row.error());
  if (row->rows() == 0) return fail("no registered node has this key");
  std::string nodeId = row->text(0, 0);
  // Replaced keys count as taken, so a node cannot go back to a key it gave up. Equal old and new
  // keys end here as well, since the node's own row matches.
  auto taken = conn.exec(
      "SELECT 1 FROM nodes WHERE node_key = $1 UNION ALL SELECT 1 FROM pending WHERE node_key = $1 "
      "UNION ALL SELECT 1 FROM replaced_keys WHERE node_key = $1",
      {PgParam::raw(newKey)});
  if (!taken) return std::unexpected(taken.error());
  if (taken->rows() > 0) return fail("the new key is in use already");
  // The row keeps its id, name, addresses and everything else: only its
  // key changes.
  for (const char* sql : {"UPDATE nodes SET node_key = $1 WHERE node_key = $2",
                          "UPDATE sessions SET node_key = $1 WHERE node_key = $2",
                          "UPDATE last_seen SET node_key = $1 WHERE node_key = $2"}) {
    // An offline node has no sessions row; an update that matches nothing is no error here.
    if (auto r = conn.exec(sql, {PgParam::raw(newKey), PgParam::raw(oldKey)}); !r) {
      return std::unexpected(r.error());
    }
  }
  // An expiry of 0 deletes the old key's row, so none is left behind.
  if (auto r = pgWriteKeyExpiry(conn, oldKey, 0); !r) return std::unexpected(r.error());
  if (auto r = pgWriteKeyExpiry(conn, newKey, expiresAt); !r) return std::unexpected(r.error());
  if (auto r = conn.exec("INSERT INTO replaced_keys (node_key, node_id, at) VALUES ($1, $2, $3)",
                         {PgParam::raw(oldKey), nodeId, now});
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = pgAppendChanges(conn, {{nodeId, newKey}}); !r) return std::unexpected(r.error());
  return nodeId;
}

Result<bool> pgReadKeyReplaced(PgConn& conn, const std::string& nodeKey) {
  auto r = conn.exec("SELECT 1 FROM replaced_keys WHERE node_key = $1", {PgParam::raw(nodeKey)});
  if (!r) return std::unexpected(r.error());
  return r->rows() > 0;
}

}  // namespace control
