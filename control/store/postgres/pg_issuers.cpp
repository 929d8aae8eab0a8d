/*
 * Stores, lists and removes issuer rows and remembers used ID tokens, with one or two SQL
 * statements per call. A rule's claims and tags go out through claimsColumn and tagsColumn and
 * come back through readIssuerColumns. Uniqueness is left to the tables: an insert that meets an
 * existing name or use key changes no row, and that count becomes the answer.
 */
#include "control/store/postgres/pg_issuers.h"

#include "control/store/issuer_rows.h"

namespace control {

Result<void> pgInsertIssuer(PgConn& conn, const IssuerRule& rule, std::int64_t now) {
  // DO NOTHING turns a taken name into zero changed rows; a unique violation would instead abort
  // the caller's whole transaction.
  auto r = conn.exec(
      "INSERT INTO issuers (name, url, audience, jwks, claims, tags, ephemeral, created) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (name) DO NOTHING",
      {rule.name, rule.url, rule.audience, rule.jwks, claimsColumn(rule), tagsColumn(rule),
       rule.ephemeral ? "true" : "false", now});
  if (!r) return std::unexpected(r.error());
  if (r->changed() != 1) return fail("an issuer is named " + rule.name + " already");
  return {};
}

Result<std::vector<IssuerRule>> pgListIssuers(PgConn& conn) {
  // seq keeps issuers with the same creation time in a stable order.
  auto r = conn.exec(
      "SELECT name, url, audience, jwks, claims, tags, ephemeral, created FROM issuers "
      "ORDER BY created, seq");
  if (!r) return std::unexpected(r.error());
  std::vector<IssuerRule> out;
  for (int i = 0; i < r->rows(); ++i) {
    IssuerRule rule;
    rule.name = r->text(i, 0);
    rule.url = r->text(i, 1);
    rule.audience = r->text(i, 2);
    rule.jwks = r->text(i, 3);
    if (auto c = readIssuerColumns(rule, r->text(i, 4), r->text(i, 5)); !c) {
      return std::unexpected(c.error());
    }
    rule.ephemeral = r->boolean(i, 6);
    rule.created = r->integer(i, 7);
    out.push_back(std::move(rule));
  }
  return out;
}

Result<void> pgDeleteIssuer(PgConn& conn, const std::string& name) {
  auto r = conn.exec("DELETE FROM issuers WHERE name = $1", {name});
  if (!r) return std::unexpected(r.error());
  if (r->changed() != 1) return fail("no issuer is named " + name);
  return {};
}

Result<void> pgRecordTokenUse(PgConn& conn, const std::string& useKey, std::int64_t until,
                              std::int64_t now) {
  // Ended uses go first, so a key whose time is past can be recorded anew. With now = 100, a use
  // kept until 99 is dropped and one kept until 100 still refuses.
  if (auto r = conn.exec("DELETE FROM id_token_uses WHERE until < $1", {now}); !r) {
    return std::unexpected(r.error());
  }
  auto r =
      conn.exec("INSERT INTO id_token_uses (use_key, until) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                {useKey, until});
  if (!r) return std::unexpected(r.error());
  if (r->changed() != 1) return refusal("ID token refused: its jti was used before");
  return {};
}

}  // namespace control
