/*
 * Keeps join keys in one table, looked up by digest when a key is used and by id when it is
 * revoked. prepareJoinKeys comes first, since the other statements name columns that it adds.
 * `uses` counts the uses and `used_by` holds the last node; useJoinKey and countKnownNodeUse
 * change the two together. In `expires` and `revoked`, 0 means that no time is set.
 */
#include "control/store/sqlite/sqlite_join_keys.h"

#include "control/base/crypto.h"
#include "control/base/timestamp.h"
#include "control/store/row_id.h"
#include "control/store/tags_column.h"

namespace control {

namespace {

// Only the columns of the first layout stand here. A new database gets those of kAddedColumns in
// the same way as an old one.
constexpr const char* kTable = R"sql(
CREATE TABLE IF NOT EXISTS join_keys (
  digest  TEXT PRIMARY KEY,
  created INTEGER NOT NULL,
  used_by TEXT
);
)sql";

// Columns added after the first layout, with what an old row gets.
constexpr std::pair<const char*, const char*> kAddedColumns[] = {
    {"id", "TEXT"},
    {"reusable", "INTEGER NOT NULL DEFAULT 0"},
    {"ephemeral", "INTEGER NOT NULL DEFAULT 0"},
    {"expires", "INTEGER NOT NULL DEFAULT 0"},
    {"uses", "INTEGER NOT NULL DEFAULT 0"},
    {"revoked", "INTEGER NOT NULL DEFAULT 0"},
};

}  // namespace

// Running this again changes nothing: the table, columns and index are added only when missing,
// and the updates match only rows still in the old form. An old key with `used_by` set gets uses =
// 1, because useJoinKey judges a one-use key by `uses` alone and would otherwise accept it again.
Result<void> prepareJoinKeys(SqliteDb& db) {
  if (auto r = db.exec(kTable); !r) return r;
  // SQLite adds a NOT NULL column to a table only with a default that is not NULL, hence the
  // zeros. No constant would suit `id`, so it starts as NULL and is filled below.
  for (const auto& [name, type] : kAddedColumns) {
    if (auto r = addMissingColumn(db, "join_keys", name, type); !r) return r;
  }
  // Keys of the first layout: one-use, their id from the digest.
  return db.exec(
      "UPDATE join_keys SET id = substr(digest, 1, 12) WHERE id IS NULL;"
      "UPDATE join_keys SET uses = 1 WHERE used_by IS NOT NULL AND uses = 0;"
      "CREATE UNIQUE INDEX IF NOT EXISTS join_keys_id ON join_keys (id);");
}

// Returns the new id, which listJoinKeys shows and markJoinKeyRevoked takes. The digest is the
// primary key, so adding the same digest twice fails with SQLite's error.
Result<std::string> insertJoinKey(SqliteDb& db, const std::string& digestHex,
                                  const JoinKeyKind& kind, std::int64_t now) {
  auto rowId = newRowId();
  if (!rowId) return std::unexpected(rowId.error());
  std::string id = std::move(*rowId);
  auto s = db.prepare(
      "INSERT INTO join_keys (digest, created, id, reusable, ephemeral, expires, uses, tags) "
      "VALUES (?, ?, ?, ?, ?, ?, 0, ?)");
  if (!s) return std::unexpected(s.error());
  s->bind(1, digestHex).bind(2, now).bind(3, id);
  s->bind(4, std::int64_t{kind.reusable}).bind(5, std::int64_t{kind.ephemeral});
  s->bind(6, kind.expiresAt).bind(7, tagsText(kind.tags));
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return id;
}

Result<std::vector<JoinKeyInfo>> listJoinKeys(SqliteDb& db) {
  auto s = db.prepare(
      "SELECT id, created, reusable, ephemeral, expires, uses, revoked, tags FROM join_keys "
      "ORDER BY created, rowid");
  if (!s) return std::unexpected(s.error());
  std::vector<JoinKeyInfo> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    JoinKeyInfo k;
    k.id = s->text(0);
    k.created = s->integer(1);
    k.kind.reusable = s->integer(2) != 0;
    k.kind.ephemeral = s->integer(3) != 0;
    k.kind.expiresAt = s->integer(4);
    k.uses = s->integer(5);
    // This is the time of the revocation, not a flag; 0 means not revoked.
    k.revoked = s->integer(6);
    k.kind.tags = tagsOf(s->text(7));
    out.push_back(std::move(k));
  }
  return out;
}

Result<void> markJoinKeyRevoked(SqliteDb& db, const std::string& id, std::int64_t now) {
  // Matching only revoked = 0 keeps the first time: a key revoked at 100 still says 100 after a
  // second call at 200.
  auto s = db.prepare("UPDATE join_keys SET revoked = ? WHERE id = ? AND revoked = 0");
  if (!s) return std::unexpected(s.error());
  s->bind(1, now).bind(2, id);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  if (db.changes() == 1) return {};
  // Nothing was changed, so this query only picks the message: revoked already, or unknown id.
  auto known = db.prepare("SELECT 1 FROM join_keys WHERE id = ?");
  if (!known) return std::unexpected(known.error());
  known->bind(1, id);
  auto row = known->step();
  if (!row) return std::unexpected(row.error());
  if (*row) return fail("the join key " + id + " is revoked already");
  return fail("no join key has the id " + id);
}

Result<JoinKeyKind> useJoinKey(SqliteDb& db, const std::string& digestHex,
                               const std::string& nodeId, std::int64_t now) {
  auto s = db.prepare(
      "SELECT reusable, ephemeral, expires, uses, revoked, tags FROM join_keys WHERE digest = ?");
  if (!s) return std::unexpected(s.error());
  s->bind(1, digestHex);
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  // Column 0 is `reusable` and 3 is `uses`: a one-use key with uses = 1 is refused, a reusable one
  // with uses = 5 passes. An unknown and a used key share one message, so the client does not
  // learn which it was.
  if (!*row || (s->integer(0) == 0 && s->integer(3) > 0)) {
    return refusal("join key refused: unknown or already used");
  }
  if (s->integer(4) != 0) return refusal("join key refused: it was revoked; ask for a new one");
  JoinKeyKind kind{s->integer(0) != 0, s->integer(1) != 0, s->integer(2), tagsOf(s->text(5))};
  // The expiry time itself is already too late: with expiresAt = 100 the key works at 99 and is
  // refused at 100.
  if (kind.expiresAt != 0 && now >= kind.expiresAt) {
    return refusal("join key refused: it expired at " + rfc3339(kind.expiresAt) +
                   "; ask for a new one");
  }
  // This update does not repeat the checks above. The caller's transaction must span both
  // statements, or two nodes could pass the checks with the same one-use key.
  auto use = db.prepare("UPDATE join_keys SET uses = uses + 1, used_by = ? WHERE digest = ?");
  if (!use) return std::unexpected(use.error());
  use->bind(1, nodeId).bind(2, digestHex);
  if (auto r = use->step(); !r) return std::unexpected(r.error());
  return kind;
}

Result<bool> countKnownNodeUse(SqliteDb& db, const std::string& digestHex,
                               const std::string& nodeId, std::int64_t now) {
  // One statement checks and counts, so a key that does not qualify gives false, not an error. The
  // IS NULL test is needed because `<>` against NULL is never true. Only the last node is
  // remembered: uses by A, A, B, A of a reusable key count three times, as the second A is
  // skipped.
  auto use = db.prepare(
      "UPDATE join_keys SET uses = uses + 1, used_by = ?1 WHERE digest = ?2 "
      "AND (used_by IS NULL OR used_by <> ?1) AND (reusable <> 0 OR uses = 0) "
      "AND (expires = 0 OR expires > ?3)");
  if (!use) return std::unexpected(use.error());
  use->bind(1, nodeId).bind(2, digestHex).bind(3, now);
  if (auto r = use->step(); !r) return std::unexpected(r.error());
  return db.changes() == 1;
}

}  // namespace control
