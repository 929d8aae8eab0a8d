/*
 * Keeps the access policy as one versioned row and node tags as a text column. A policy write
 * reads the stored version, stores the next one and logs a change, and these statements hold
 * together only inside the caller's transaction. The logged row is what later tells readers of the
 * change log that the policy moved.
 */
#include "control/store/sqlite/sqlite_access.h"

#include "control/store/sqlite/sqlite_changes.h"
#include "control/store/tags_column.h"

namespace control {

namespace {

// The CHECK admits only id 1, so the table holds at most one policy and writePolicy replaces it in
// place.
constexpr const char* kPolicyTable = R"sql(
CREATE TABLE IF NOT EXISTS access_policy (
  id       INTEGER PRIMARY KEY CHECK (id = 1),
  version  INTEGER NOT NULL,
  document TEXT NOT NULL
);
)sql";

}  // namespace

Result<void> prepareAccess(SqliteDb& db) {
  for (const char* table : {"nodes", "join_keys"}) {
    // SQLite adds a NOT NULL column only with a non-null default; rows already there read as empty
    // text.
    if (auto r = addMissingColumn(db, table, "tags", "TEXT NOT NULL DEFAULT ''"); !r) return r;
  }
  return db.exec(kPolicyTable);
}

Result<StoredPolicy> readPolicy(SqliteDb& db) {
  auto s = db.prepare("SELECT version, document FROM access_policy WHERE id = 1");
  if (!s) return std::unexpected(s.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return StoredPolicy{};
  return StoredPolicy{s->integer(0), s->text(1)};
}

Result<std::int64_t> writePolicy(SqliteDb& db, const std::string& document, std::int64_t now) {
  auto current = readPolicy(db);
  if (!current) return std::unexpected(current.error());
  const std::int64_t version = current->version + 1;
  auto s = db.prepare(
      "INSERT INTO access_policy (id, version, document) VALUES (1, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET version = excluded.version, document = excluded.document");
  if (!s) return std::unexpected(s.error());
  s->bind(1, version).bind(2, document);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  // The empty key binds as a zero-length blob, not NULL, so node_key's NOT NULL constraint holds.
  if (auto r = appendChange(db, kPolicyChangeId, "", now); !r) return std::unexpected(r.error());
  return version;
}

Result<void> writeTags(SqliteDb& db, const std::string& id, const std::vector<std::string>& tags) {
  auto s = db.prepare("UPDATE nodes SET tags = ? WHERE id = ?");
  if (!s) return std::unexpected(s.error());
  s->bind(1, tagsText(tags)).bind(2, id);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace control
