/*
 * Keeps issuer rules and the use keys of ID tokens in two SQLite tables. prepareIssuers has to run
 * before the other functions, whose SQL names those tables. A rule's claims and tags are stored as
 * text by insertIssuer and parsed back by listIssuers. Errors from SQLite are passed on as they
 * are, while a name clash, a missing name or a repeated token gets a message of its own.
 */
#include "control/store/sqlite/sqlite_issuers.h"

#include "control/store/issuer_rows.h"

namespace control {

namespace {

constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS issuers (
  name      TEXT PRIMARY KEY,
  url       TEXT NOT NULL,
  audience  TEXT NOT NULL,
  jwks      TEXT NOT NULL,
  claims    TEXT NOT NULL,
  tags      TEXT NOT NULL,
  ephemeral INTEGER NOT NULL,
  created   INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS id_token_uses (
  use_key TEXT PRIMARY KEY,
  until   INTEGER NOT NULL
);
)sql";

}  // namespace

Result<void> prepareIssuers(SqliteDb& db) {
  return db.exec(kTables);
}

Result<void> insertIssuer(SqliteDb& db, const IssuerRule& rule, std::int64_t now) {
  // The lookup is there for the message: the primary key would refuse a second row with this name
  // too, but with SQLite's constraint text.
  auto taken = db.prepare("SELECT 1 FROM issuers WHERE name = ?");
  if (!taken) return std::unexpected(taken.error());
  taken->bind(1, rule.name);
  auto row = taken->step();
  if (!row) return std::unexpected(row.error());
  if (*row) return fail("an issuer is named " + rule.name + " already");
  auto s = db.prepare(
      "INSERT INTO issuers (name, url, audience, jwks, claims, tags, ephemeral, created) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!s) return std::unexpected(s.error());
  s->bind(1, rule.name).bind(2, rule.url).bind(3, rule.audience).bind(4, rule.jwks);
  s->bind(5, claimsColumn(rule)).bind(6, tagsColumn(rule));
  s->bind(7, std::int64_t{rule.ephemeral}).bind(8, now);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<IssuerRule>> listIssuers(SqliteDb& db) {
  // rowid settles the order of issuers that share a `created` value.
  auto s = db.prepare(
      "SELECT name, url, audience, jwks, claims, tags, ephemeral, created FROM issuers "
      "ORDER BY created, rowid");
  if (!s) return std::unexpected(s.error());
  std::vector<IssuerRule> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    IssuerRule r;
    r.name = s->text(0);
    r.url = s->text(1);
    r.audience = s->text(2);
    r.jwks = s->text(3);
    // One row whose claims or tags cannot be read fails the whole list; it is not skipped.
    if (auto c = readIssuerColumns(r, s->text(4), s->text(5)); !c) {
      return std::unexpected(c.error());
    }
    r.ephemeral = s->integer(6) != 0;
    r.created = s->integer(7);
    out.push_back(std::move(r));
  }
}

Result<void> deleteIssuer(SqliteDb& db, const std::string& name) {
  auto s = db.prepare("DELETE FROM issuers WHERE name = ?");
  if (!s) return std::unexpected(s.error());
  s->bind(1, name);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  // The name is the primary key, so the count is 0 or 1, and 0 means that nothing matched.
  if (db.changes() != 1) return fail("no issuer is named " + name);
  return {};
}

Result<void> recordTokenUse(SqliteDb& db, const std::string& useKey, std::int64_t until,
                            std::int64_t now) {
  // Ended uses go first, which keeps the table from growing without end. The test is strict: at
  // now = 100 a row with until = 99 is dropped, while one with until = 100 stays and still blocks
  // a repeat.
  auto drop = db.prepare("DELETE FROM id_token_uses WHERE until < ?");
  if (!drop) return std::unexpected(drop.error());
  drop->bind(1, now);
  if (auto r = drop->step(); !r) return std::unexpected(r.error());
  // The insert is check and record in one. OR IGNORE lets a repeated key succeed with no row
  // changed, so changes() tells a first use (1) from a repeat (0).
  auto s = db.prepare("INSERT OR IGNORE INTO id_token_uses (use_key, until) VALUES (?, ?)");
  if (!s) return std::unexpected(s.error());
  s->bind(1, useKey).bind(2, until);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  if (db.changes() != 1) return refusal("ID token refused: its jti was used before");
  return {};
}

}  // namespace control
