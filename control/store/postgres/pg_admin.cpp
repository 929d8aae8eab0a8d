/*
 * Runs the admin token, audit log, server lease and pending time queries, one statement for each
 * function, on the connection it is given. Rows are copied into plain structs by column position,
 * so a SELECT list and the reads below it must change together. Creation and audit times come from
 * the database's clock, which gives several servers one time base.
 */
#include "control/store/postgres/pg_admin.h"

namespace control {

Result<void> pgInsertAdminToken(PgConn& conn, const AdminToken& token,
                                const std::string& digestHex) {
  // The token's own creation time is not used. A taken name is skipped by DO NOTHING instead of
  // raising an error, so a surrounding transaction stays usable and the row count tells the
  // outcome.
  auto r = conn.exec(
      "INSERT INTO admin_tokens (name, digest, read_only, created) "
      "VALUES ($1, $2, $3, extract(epoch FROM now())::bigint) ON CONFLICT (name) DO NOTHING",
      {token.name, digestHex, token.readOnly ? "true" : "false"});
  if (!r) return std::unexpected(r.error());
  if (r->changed() == 0) return fail("an admin token named " + token.name + " exists already");
  return {};
}

Result<std::vector<AdminToken>> pgListAdminTokens(PgConn& conn) {
  // Times are whole seconds, so the name settles the order of tokens made in the same second.
  auto r = conn.exec("SELECT name, read_only, created FROM admin_tokens ORDER BY created, name");
  if (!r) return std::unexpected(r.error());
  std::vector<AdminToken> out;
  for (int i = 0; i < r->rows(); ++i) {
    out.push_back(AdminToken{r->text(i, 0), r->boolean(i, 1), r->integer(i, 2)});
  }
  return out;
}

Result<void> pgDeleteAdminToken(PgConn& conn, const std::string& name) {
  auto r = conn.exec("DELETE FROM admin_tokens WHERE name = $1", {name});
  if (!r) return std::unexpected(r.error());
  // A DELETE that matches nothing succeeds in SQL; only the count shows that the name was unknown.
  if (r->changed() == 0) return fail("no admin token is named " + name);
  return {};
}

Result<std::optional<AdminToken>> pgFindAdminToken(PgConn& conn, const std::string& digestHex) {
  auto r =
      conn.exec("SELECT name, read_only, created FROM admin_tokens WHERE digest = $1", {digestHex});
  if (!r) return std::unexpected(r.error());
  // An unknown digest is a success with an empty value, which keeps it apart from a database
  // failure.
  if (r->rows() == 0) return std::optional<AdminToken>();
  return std::optional<AdminToken>(AdminToken{r->text(0, 0), r->boolean(0, 1), r->integer(0, 2)});
}

Result<void> pgInsertAudit(PgConn& conn, const AuditEntry& entry) {
  auto r = conn.exec(
      "INSERT INTO audit_log (at, who, what, source) "
      "VALUES (extract(epoch FROM now())::bigint, $1, $2, $3)",
      {entry.who, entry.what, entry.from});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<AuditEntry>> pgReadAuditSince(PgConn& conn, std::int64_t since) {
  // `since` is inclusive, and seq orders the entries that share a second.
  auto r =
      conn.exec("SELECT at, who, what, source FROM audit_log WHERE at >= $1 ORDER BY seq", {since});
  if (!r) return std::unexpected(r.error());
  std::vector<AuditEntry> out;
  for (int i = 0; i < r->rows(); ++i) {
    out.push_back(AuditEntry{r->integer(i, 0), r->text(i, 1), r->text(i, 2), r->text(i, 3)});
  }
  return out;
}

Result<std::vector<ServerLease>> pgReadServerLeases(PgConn& conn) {
  // Leases that have run out are listed too; the caller compares the end time, in epoch seconds,
  // with the present.
  auto r = conn.exec(
      "SELECT id, relay_address, extract(epoch FROM lease_until)::bigint FROM servers "
      "ORDER BY id");
  if (!r) return std::unexpected(r.error());
  std::vector<ServerLease> out;
  for (int i = 0; i < r->rows(); ++i) {
    out.push_back(ServerLease{r->text(i, 0), r->text(i, 1), r->integer(i, 2)});
  }
  return out;
}

Result<std::map<std::string, std::int64_t>> pgReadPendingSince(PgConn& conn) {
  auto r = conn.exec("SELECT id, created FROM pending");
  if (!r) return std::unexpected(r.error());
  std::map<std::string, std::int64_t> out;
  for (int i = 0; i < r->rows(); ++i) out.emplace(r->text(i, 0), r->integer(i, 1));
  return out;
}

}  // namespace control
