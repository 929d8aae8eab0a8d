/*
 * Stores admin tokens and the audit log, and reads back the rows the console lists. A token row
 * holds a digest, which serves as the lookup key but is never selected back out. The listings
 * share one pattern: step until no row is left, and give up what was gathered if a step fails.
 * Among the writes only the token insert opens a transaction, because it checks before it writes;
 * the others are single statements.
 */
#include "control/store/sqlite/sqlite_admin.h"

#include "control/base/timestamp.h"

namespace control {

namespace {

// The console's layout step: admin tokens and the audit log.
constexpr const char* kAdminTables = R"sql(
CREATE TABLE IF NOT EXISTS admin_tokens (
  name      TEXT PRIMARY KEY,
  digest    TEXT NOT NULL UNIQUE,
  read_only INTEGER NOT NULL,
  created   INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_log (
  seq   INTEGER PRIMARY KEY AUTOINCREMENT,
  at    INTEGER NOT NULL,
  who   TEXT NOT NULL,
  what  TEXT NOT NULL,
  source TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_log_at ON audit_log (at);
)sql";

// Relies on the query selecting name, read_only and created in that order, as listAdminTokens and
// findAdminToken do.
AdminToken tokenOf(const SqliteStmt& s) {
  return AdminToken{s.text(0), s.integer(1) != 0, s.integer(2)};
}

}  // namespace

Result<void> prepareAdminTables(SqliteDb& db) {
  return db.exec(kAdminTables);
}

// Opens its own transaction, so it can't be called inside another one: SQLite does not nest BEGIN.
// The creation time is taken here, not from `token`.
Result<void> insertAdminToken(SqliteDb& db, const AdminToken& token, const std::string& digestHex) {
  auto tx = SqliteTx::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto taken = db.prepare("SELECT 1 FROM admin_tokens WHERE name = ?");
  if (!taken) return std::unexpected(taken.error());
  taken->bind(1, token.name);
  auto row = taken->step();
  if (!row) return std::unexpected(row.error());
  // Without this lookup the primary key would still refuse the name, but with SQLite's own
  // message. A digest already in use does end that way, at the INSERT.
  if (*row) return fail("an admin token named " + token.name + " exists already");
  auto s =
      db.prepare("INSERT INTO admin_tokens (name, digest, read_only, created) VALUES (?, ?, ?, ?)");
  if (!s) return std::unexpected(s.error());
  s->bind(1, token.name).bind(2, digestHex).bind(3, std::int64_t{token.readOnly});
  s->bind(4, unixNow());
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return tx->commit();
}

Result<std::vector<AdminToken>> listAdminTokens(SqliteDb& db) {
  // The name settles the order of tokens with equal creation times.
  auto s = db.prepare("SELECT name, read_only, created FROM admin_tokens ORDER BY created, name");
  if (!s) return std::unexpected(s.error());
  std::vector<AdminToken> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(tokenOf(*s));
  }
}

Result<void> deleteAdminToken(SqliteDb& db, const std::string& name) {
  auto s = db.prepare("DELETE FROM admin_tokens WHERE name = ?");
  if (!s) return std::unexpected(s.error());
  s->bind(1, name);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  // A DELETE that matches no row is a success to SQLite, so only the row count reveals an unknown
  // name.
  if (db.changes() == 0) return fail("no admin token is named " + name);
  return {};
}

Result<std::optional<AdminToken>> findAdminToken(SqliteDb& db, const std::string& digestHex) {
  auto s = db.prepare("SELECT name, read_only, created FROM admin_tokens WHERE digest = ?");
  if (!s) return std::unexpected(s.error());
  s->bind(1, digestHex);
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  // No match is a successful empty result, which lets callers tell an unknown digest from a failed
  // query.
  if (!*row) return std::optional<AdminToken>();
  return std::optional<AdminToken>(tokenOf(*s));
}

Result<void> insertAudit(SqliteDb& db, const AuditEntry& entry) {
  auto s = db.prepare("INSERT INTO audit_log (at, who, what, source) VALUES (?, ?, ?, ?)");
  if (!s) return std::unexpected(s.error());
  // The time is the clock's at insertion; a time set in `entry` is ignored.
  s->bind(1, unixNow()).bind(2, entry.who).bind(3, entry.what).bind(4, entry.from);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<AuditEntry>> readAuditSince(SqliteDb& db, std::int64_t since) {
  // Entries made exactly at `since` are included. Ordering by seq keeps the order of insertion
  // even if the clock was set back.
  auto s = db.prepare("SELECT at, who, what, source FROM audit_log WHERE at >= ? ORDER BY seq");
  if (!s) return std::unexpected(s.error());
  s->bind(1, since);
  std::vector<AuditEntry> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(AuditEntry{s->integer(0), s->text(1), s->text(2), s->text(3)});
  }
}

Result<std::vector<ServerLease>> readServerLeases(SqliteDb& db) {
  // Leases that have run out are listed too, so a caller that wants live servers must compare
  // lease_until with the time.
  auto s = db.prepare("SELECT id, relay_address, lease_until FROM servers ORDER BY id");
  if (!s) return std::unexpected(s.error());
  std::vector<ServerLease> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(ServerLease{s->text(0), s->text(1), s->integer(2)});
  }
}

Result<std::map<std::string, std::int64_t>> readPendingSince(SqliteDb& db) {
  auto s = db.prepare("SELECT id, created FROM pending");
  if (!s) return std::unexpected(s.error());
  std::map<std::string, std::int64_t> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.emplace(s->text(0), s->integer(1));
  }
}

}  // namespace control
