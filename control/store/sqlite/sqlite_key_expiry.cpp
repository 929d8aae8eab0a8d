/*
 * Stores an expiry time per node key, with 0 standing for no expiry. Writing 0 removes the row and
 * reading a missing row gives 0, so readKeyExpiries returns only keys that have an expiry.
 */
#include "control/store/sqlite/sqlite_key_expiry.h"

namespace control {

Result<void> prepareKeyExpiry(SqliteDb& db) {
  return db.exec(R"sql(
CREATE TABLE IF NOT EXISTS key_expiry (
  node_key BLOB PRIMARY KEY,
  expires  INTEGER NOT NULL
);
)sql");
}

Result<void> writeKeyExpiry(SqliteDb& db, const std::string& nodeKey, std::int64_t expiresAt) {
  // Both statements take the key as parameter 1, so they share the binding below; only the insert
  // has a parameter 2.
  auto s = expiresAt == 0 ? db.prepare("DELETE FROM key_expiry WHERE node_key = ?")
                          : db.prepare(
                                "INSERT OR REPLACE INTO key_expiry (node_key, expires) "
                                "VALUES (?, ?)");
  if (!s) return std::unexpected(s.error());
  // Bound as a blob because SQLite never treats text and a blob as equal, even with the same
  // bytes.
  s->bindBlob(1, nodeKey);
  if (expiresAt != 0) s->bind(2, expiresAt);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return {};
}

Result<std::int64_t> readKeyExpiry(SqliteDb& db, const std::string& nodeKey) {
  auto s = db.prepare("SELECT expires FROM key_expiry WHERE node_key = ?");
  if (!s) return std::unexpected(s.error());
  s->bindBlob(1, nodeKey);
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  return *row ? s->integer(0) : 0;
}

Result<std::map<std::string, std::int64_t>> readKeyExpiries(SqliteDb& db) {
  return readKeyedIntegers(db, "SELECT node_key, expires FROM key_expiry");
}

}  // namespace control
