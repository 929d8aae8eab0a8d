/*
 * Wraps a libpq connection and its results: statements go in with typed parameters, and rows or a
 * described failure come out. exec goes through tryExec, which reconnects if needed, prepares the
 * statement if it is a query, runs it and turns the outcome into a PgResult or PgFailure. Two
 * pieces of state steer this: prepared_, valid for one connection only, and inTx_, which forbids
 * reconnecting while a transaction is open. Values are read in text format, so the PgResult
 * getters convert them.
 */
#include "control/store/postgres/pg_conn.h"

#include <charconv>
#include <cstdlib>
#include <memory>

namespace control {

namespace {

// libpq's message without its trailing newline.
// libpq's messages end in a line break and may hold several lines (a
// detail, a hint); the server's log takes one line per entry.
std::string trimmed(const char* message) {
  std::string s = message != nullptr ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // The search resumes at the replaced spot, which now holds "; " and cannot match again.
  for (auto at = s.find('\n'); at != std::string::npos; at = s.find('\n', at)) {
    s.replace(at, 1, "; ");
  }
  return s;
}

// Replaces every occurrence of `secret` in `text`.
void blank(std::string& text, const std::string& secret) {
  // An empty string is found at every position, so the loop below would never end.
  if (secret.empty()) return;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
  }
}

// The password the URL carries (empty when none).
std::string passwordOf(const std::string& url) {
  char* err = nullptr;
  // Returns null for a URL it cannot parse; the loop is then skipped and the password reads as
  // empty.
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &err);
  PQfreemem(err);
  std::string password;
  for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val != nullptr) password = o->val;
  }
  PQconninfoFree(options);
  return password;
}

// A failure of a connection or statement, in words that never show the URL
// or its password.
std::string connectError(const std::string& url, const char* message) {
  std::string text = trimmed(message);
  // The whole URL goes first: blanking the password before it would alter the URL's text, and it
  // would no longer be found.
  blank(text, url);
  blank(text, passwordOf(url));
  return "cannot connect to the PostgreSQL database: " + text;
}

}  // namespace

// A NULL reads as an empty string; callers that need the difference ask isNull.
std::string PgResult::text(int row, int column) const {
  return std::string(PQgetvalue(res_, row, column),
                     static_cast<std::size_t>(PQgetlength(res_, row, column)));
}

// Text format delivers bytea escaped. The copy goes by size because raw keys may contain zero
// bytes.
std::string PgResult::bytes(int row, int column) const {
  std::size_t size = 0;
  unsigned char* raw =
      PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(res_, row, column)), &size);
  if (raw == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(raw), size);
  PQfreemem(raw);
  return out;
}

// NULL and text that is not a number both give 0.
std::int64_t PgResult::integer(int row, int column) const {
  const char* v = PQgetvalue(res_, row, column);
  std::int64_t n = 0;
  std::from_chars(v, v + PQgetlength(res_, row, column), n);
  return n;
}

// PostgreSQL writes booleans as "t" and "f"; a NULL is an empty string, so it reads as false.
bool PgResult::boolean(int row, int column) const {
  return PQgetvalue(res_, row, column)[0] == 't';
}

int PgResult::changed() const {
  // Empty for commands that report no row count.
  const char* n = PQcmdTuples(res_);
  return n[0] == '\0' ? 0 : std::atoi(n);
}

Result<PgConn> PgConn::connect(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (conn == nullptr) return fail("cannot connect to the PostgreSQL database: out of memory");
  // A failed attempt still returns an object, which has to be freed, and only after its message
  // has been copied.
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = connectError(url, PQerrorMessage(conn));
    PQfinish(conn);
    return fail(message);
  }
  // Warnings of the server (a NOTICE of CREATE ... IF NOT EXISTS) stay off
  // the server's standard error.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return PgConn(conn, url);
}

Result<void> PgConn::ensureConnected() {
  // Inside a transaction a broken connection is left alone: a new one would run the remaining
  // statements outside it, as if the earlier ones had happened. The statement fails instead, and
  // the caller rolls back.
  if (PQstatus(conn_) == CONNECTION_OK || inTx_) return {};
  PQreset(conn_);
  prepared_.clear();  // they went with the old connection
  if (PQstatus(conn_) != CONNECTION_OK) {
    return fail(connectError(url_, PQerrorMessage(conn_)));
  }
  return {};
}

namespace {

PgFailure failureOf(PGconn* conn, PGresult* raw) {
  PgFailure f;
  // Without a result object the message comes from the connection, and sqlState and constraint
  // stay empty.
  f.error.message =
      "database: " + trimmed(raw != nullptr ? PQresultErrorMessage(raw) : PQerrorMessage(conn));
  if (raw != nullptr) {
    const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
    const char* constraint = PQresultErrorField(raw, PG_DIAG_CONSTRAINT_NAME);
    f.sqlState = state != nullptr ? state : "";
    f.constraint = constraint != nullptr ? constraint : "";
  }
  return f;
}

bool succeeded(PGresult* raw) {
  ExecStatusType status = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Queries worth keeping prepared; transaction control and schema changes
// run as they come.
bool preparable(std::string_view sql) {
  while (!sql.empty() && (sql.front() == '\n' || sql.front() == ' ')) sql.remove_prefix(1);
  // Matching is case-sensitive, so SQL meant to be kept starts with an upper-case verb. Leading
  // line breaks are skipped above because raw string queries such as kChangedNodes begin with one.
  for (std::string_view verb : {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH"}) {
    if (sql.starts_with(verb)) return true;
  }
  return false;
}

}  // namespace

// Looks the statement up by its exact text and prepares it on first use, leaving the server to
// infer the parameter types. A failed preparation is not remembered, so the next call tries again.
std::expected<const std::string*, PgFailure> PgConn::prepared(const std::string& sql, int params) {
  auto it = prepared_.find(sql);
  if (it != prepared_.end()) return &it->second;
  // The map only grows until a reconnect clears it, so its size gives a fresh name: the first is
  // "q1", and after a reconnect the count starts over on the new session.
  std::string name = "q" + std::to_string(prepared_.size() + 1);
  PgResult made(PQprepare(conn_, name.c_str(), sql.c_str(), params, nullptr));
  if (!succeeded(made.raw())) return std::unexpected(failureOf(conn_, made.raw()));
  return &prepared_.emplace(sql, std::move(name)).first->second;
}

std::expected<PgResult, PgFailure> PgConn::tryExec(std::string_view sql,
                                                   const std::vector<PgParam>& params) {
  if (auto r = ensureConnected(); !r) return std::unexpected(PgFailure{r.error(), {}, {}});
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  // The arrays borrow pointers into `params`, which outlives the call. Byte values go in binary
  // format, where the length counts; for text values libpq ignores it.
  for (const PgParam& p : params) {
    values.push_back(p.null ? nullptr : p.value.c_str());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.bytes ? 1 : 0);
  }
  const std::string text(sql);
  const int n = static_cast<int>(params.size());
  PGresult* raw = nullptr;
  if (preparable(text)) {
    auto name = prepared(text, n);
    if (!name) return std::unexpected(name.error());
    raw = PQexecPrepared(conn_, (*name)->c_str(), n, values.data(), lengths.data(), formats.data(),
                         0);
  } else {
    raw = PQexecParams(conn_, text.c_str(), n, nullptr, values.data(), lengths.data(),
                       formats.data(), 0);
  }
  // Owns raw on both paths, and lives until failureOf has copied the message out of it.
  PgResult res(raw);
  if (succeeded(raw)) return res;
  return std::unexpected(failureOf(conn_, raw));
}

// Keeps just the error; a caller that has to tell failures apart by SQLSTATE or constraint uses
// tryExec.
Result<PgResult> PgConn::exec(std::string_view sql, const std::vector<PgParam>& params) {
  auto r = tryExec(sql, params);
  if (!r) return std::unexpected(r.error().error);
  return std::move(*r);
}

Result<PgResult> PgConn::exec(std::string_view sql, std::initializer_list<PgParam> params) {
  return exec(sql, std::vector<PgParam>(params));
}

Result<void> PgConn::beginTx(const char* statement) {
  if (auto r = exec(statement); !r) return std::unexpected(r.error());
  // Set only after the statement succeeded, so a failed start leaves reconnecting allowed.
  inTx_ = true;
  return {};
}

void PgConn::rollbackTx() {
  (void)exec("ROLLBACK");
  // Cleared even if the ROLLBACK failed, so the next statement can reconnect; the server drops an
  // open transaction along with its connection.
  inTx_ = false;
}

// In PostgreSQL a failed statement spoils the whole transaction. A savepoint lets the caller undo
// one step and carry on.
Result<void> PgConn::beginSavepoint() {
  if (auto r = exec("SAVEPOINT change_step"); !r) return std::unexpected(r.error());
  return {};
}

Result<void> PgConn::releaseSavepoint() {
  if (auto r = exec("RELEASE SAVEPOINT change_step"); !r) return std::unexpected(r.error());
  return {};
}

// Rolling back to a savepoint keeps it in place, so it is released as well.
void PgConn::rollbackSavepoint() {
  (void)exec("ROLLBACK TO SAVEPOINT change_step");
  (void)exec("RELEASE SAVEPOINT change_step");
}

Result<void> PgConn::commitTx() {
  auto r = exec("COMMIT");
  inTx_ = false;
  if (!r) return std::unexpected(r.error());
  // COMMIT on a transaction that had failed is no error: the server rolls back and answers
  // "ROLLBACK", so only the command tag shows whether the changes were kept.
  if (std::string_view(PQcmdStatus(r->raw())) != "COMMIT") {
    return fail("database: the transaction was rolled back");
  }
  return {};
}

// Writes a PostgreSQL array literal: the items x,y and a"b become {"x,y","a\"b"}, and an empty
// list becomes {}. Quoting every item keeps commas, braces, empty strings and the word NULL as
// plain text.
PgParam pgTextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return PgParam(out);
}

}  // namespace control
