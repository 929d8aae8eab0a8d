/*
 * Moves a registered node to a new key and remembers the old one in replaced_keys. That table
 * answers readKeyReplaced and also keeps a replaced key from being taken as a new key later.
 * moveNodeKey runs its checks first and then writes to several tables one by one, so it needs the
 * caller's transaction to undo the earlier writes when a later one fails.
 */
#include "control/store/sqlite/sqlite_key_rotation.h"

#include "control/store/sqlite/sqlite_changes.h"
#include "control/store/sqlite/sqlite_key_expiry.h"

namespace control {

Result<void> prepareKeyRotation(SqliteDb& db) {
  return db.exec(R"sql(
CREATE TABLE IF NOT EXISTS replaced_keys (
  node_key BLOB PRIMARY KEY,
  node_id  TEXT NOT NULL,
  at       INTEGER NOT NULL
);
)sql");
}

namespace {

// Both values are bound as blobs, in the order of the placeholders. Matching no row counts as
// success, which moveNodeKey needs: an offline node has no session to update.
Result<void> runWithKeys(SqliteDb& db, const char* sql, const std::string& first,
                         const std::string& second) {
  auto s = db.prepare(sql);
  if (!s) return std::unexpected(s.error());
  s->bindBlob(1, first);
  s->bindBlob(2, second);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

Result<std::string> moveNodeKey(SqliteDb& db, const std::string& oldKey, const std::string& newKey,
                                std::int64_t expiresAt, std::int64_t now) {
  auto id = db.prepare("SELECT id FROM nodes WHERE node_key = ?");
  if (!id) return std::unexpected(id.error());
  id->bindBlob(1, oldKey);
  auto row = id->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("no registered node has this key");
  std::string nodeId = id->text(0);
  // The new key must be absent from all three tables; ?1 is bound once and serves each of them. A
  // node that went from A to B therefore cannot go back to A, and passing the current key as the
  // new one fails as well.
  auto taken = db.prepare(
      "SELECT 1 FROM nodes WHERE node_key = ?1 UNION ALL SELECT 1 FROM pending WHERE node_key = ?1 "
      "UNION ALL SELECT 1 FROM replaced_keys WHERE node_key = ?1");
  if (!taken) return std::unexpected(taken.error());
  taken->bindBlob(1, newKey);
  auto used = taken->step();
  if (!used) return std::unexpected(used.error());
  if (*used) return fail("the new key is in use already");
  // The row keeps its id, name, addresses and everything else: only its
  // key changes.
  for (const char* sql : {"UPDATE nodes SET node_key = ? WHERE node_key = ?",
                          "UPDATE sessions SET node_key = ? WHERE node_key = ?",
                          "UPDATE last_seen SET node_key = ? WHERE node_key = ?"}) {
    if (auto r = runWithKeys(db, sql, newKey, oldKey); !r) return std::unexpected(r.error());
  }
  // An expiry belongs to a key, not to a node: the old key's row is removed and the new key gets
  // its own time, or no row when expiresAt is 0.
  if (auto r = writeKeyExpiry(db, oldKey, 0); !r) return std::unexpected(r.error());
  if (auto r = writeKeyExpiry(db, newKey, expiresAt); !r) return std::unexpected(r.error());
  auto keep = db.prepare("INSERT INTO replaced_keys (node_key, node_id, at) VALUES (?, ?, ?)");
  if (!keep) return std::unexpected(keep.error());
  keep->bindBlob(1, oldKey);
  keep->bind(2, nodeId);
  keep->bind(3, now);
  if (auto r = keep->step(); !r) return std::unexpected(r.error());
  // The change is appended under the new key, which the node's row holds by now.
  if (auto r = appendChange(db, nodeId, newKey, now); !r) return std::unexpected(r.error());
  return nodeId;
}

Result<bool> readKeyReplaced(SqliteDb& db, const std::string& nodeKey) {
  auto s = db.prepare("SELECT 1 FROM replaced_keys WHERE node_key = ?");
  if (!s) return std::unexpected(s.error());
  s->bindBlob(1, nodeKey);
  // The step's own result is the answer: a row means replaced, the end means not.
  return s->step();
}

}  // namespace control
