/*
 * Keeps join keys under the digest the caller gives and decides in SQL whether one may be used. A
 * key starts with no uses; a counted use adds one and notes the node in used_by, which
 * pgCountKnownNodeUse compares so that one node is not counted twice in a row. The conditions sit
 * in the UPDATE itself, so check and count are one step, and a separate read only explains a
 * refusal.
 */
#include "control/store/postgres/pg_join_keys.h"
#include "control/store/tags_column.h"

#include "control/base/crypto.h"
#include "control/base/timestamp.h"
#include "control/store/row_id.h"

namespace control {

namespace {

// A bool given straight to PgParam would take its number constructor and become "1" or "0"; this
// sends the words instead.
const char* boolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace

Result<std::string> pgInsertJoinKey(PgConn& conn, const std::string& digestHex,
                                    const JoinKeyKind& kind, std::int64_t now) {
  auto rowId = newRowId();
  if (!rowId) return std::unexpected(rowId.error());
  std::string id = std::move(*rowId);
  // revoked is left to its column default, 0, which stands for not revoked.
  auto r = conn.exec(
      "INSERT INTO join_keys (digest, created, id, reusable, ephemeral, expires, uses, tags) "
      "VALUES ($1, $2, $3, $4, $5, $6, 0, $7)",
      {digestHex, now, id, boolText(kind.reusable), boolText(kind.ephemeral), kind.expiresAt,
       tagsText(kind.tags)});
  if (!r) return std::unexpected(r.error());
  return id;
}

Result<std::vector<JoinKeyInfo>> pgListJoinKeys(PgConn& conn) {
  auto r = conn.exec(
      "SELECT id, created, reusable, ephemeral, expires, uses, revoked, tags FROM join_keys "
      "ORDER BY created, seq");
  if (!r) return std::unexpected(r.error());
  std::vector<JoinKeyInfo> out;
  for (int i = 0; i < r->rows(); ++i) {
    JoinKeyInfo k;
    k.id = r->text(i, 0);
    k.created = r->integer(i, 1);
    k.kind.reusable = r->boolean(i, 2);
    k.kind.ephemeral = r->boolean(i, 3);
    k.kind.expiresAt = r->integer(i, 4);
    k.uses = r->integer(i, 5);
    k.revoked = r->integer(i, 6);
    k.kind.tags = tagsOf(r->text(i, 7));
    out.push_back(std::move(k));
  }
  return out;
}

Result<void> pgMarkJoinKeyRevoked(PgConn& conn, const std::string& id, std::int64_t now) {
  // Only a key not yet revoked matches, so the first time stays: revoked at 500 and again at 900,
  // the row keeps 500 and the second call changes nothing. now must not be 0, as that stands for
  // not revoked.
  auto r = conn.exec("UPDATE join_keys SET revoked = $1 WHERE id = $2 AND revoked = 0", {now, id});
  if (!r) return std::unexpected(r.error());
  if (r->changed() == 1) return {};
  // The update alone cannot tell an unknown id from a key revoked earlier, so a second query does.
  auto known = conn.exec("SELECT 1 FROM join_keys WHERE id = $1", {id});
  if (!known) return std::unexpected(known.error());
  if (known->rows() > 0) return fail("the join key " + id + " is revoked already");
  return fail("no join key has the id " + id);
}

Result<JoinKeyKind> pgUseJoinKey(PgConn& conn, const std::string& digestHex,
                                 const std::string& nodeId, std::int64_t now) {
  // The update locks the row: a second use waits for the first to end, then
  // finds the row as the first left it.
  auto use = conn.exec(
      "UPDATE join_keys SET uses = uses + 1, used_by = $1 WHERE digest = $2 "
      "AND (reusable OR uses = 0) AND (expires = 0 OR expires > $3) AND revoked = 0 "
      "RETURNING reusable, ephemeral, expires, tags",
      {nodeId, digestHex, now});
  // An expires of 0 means no end, and the end itself is already too late: with expires 1000 the
  // key works at 999 and not at 1000.
  if (!use) return std::unexpected(use.error());
  if (use->rows() > 0)
    return JoinKeyKind{use->boolean(0, 0), use->boolean(0, 1), use->integer(0, 2),
                       tagsOf(use->text(0, 3))};
  // Refused: which way, for the node.
  auto r = conn.exec("SELECT reusable, expires, uses, revoked FROM join_keys WHERE digest = $1",
                     {digestHex});
  if (!r) return std::unexpected(r.error());
  // The order of these checks picks the message: a one-use key already used is reported as used
  // even when it is revoked or expired as well.
  if (r->rows() == 0 || (!r->boolean(0, 0) && r->integer(0, 2) > 0)) {
    return refusal("join key refused: unknown or already used");
  }
  if (r->integer(0, 3) != 0) return refusal("join key refused: it was revoked; ask for a new one");
  // Of the update's conditions only the expiry is left to explain the refusal.
  return refusal("join key refused: it expired at " + rfc3339(r->integer(0, 1)) +
                 "; ask for a new one");
}

Result<bool> pgCountKnownNodeUse(PgConn& conn, const std::string& digestHex,
                                 const std::string& nodeId, std::int64_t now) {
  // IS DISTINCT FROM also holds while used_by is NULL; a plain inequality would give NULL and
  // never match a fresh key. On a reusable key, uses by nodes A, A, B, A count as three.
  auto use = conn.exec(
      "UPDATE join_keys SET uses = uses + 1, used_by = $1 WHERE digest = $2 "
      "AND used_by IS DISTINCT FROM $1 AND (reusable OR uses = 0) "
      "AND (expires = 0 OR expires > $3)",
      {nodeId, digestHex, now});
  if (!use) return std::unexpected(use.error());
  return use->changed() == 1;
}

}  // namespace control
