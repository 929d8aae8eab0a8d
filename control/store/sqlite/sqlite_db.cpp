/*
 * Wraps SQLite's C calls so that failures to open, prepare, step or execute come back as a Result
 * with SQLite's message. A statement is prepared, bound, stepped and then read by column;
 * parameters count from 1, columns from 0. Column values are meaningful only after step() has
 * returned true.
 */
#include "control/store/sqlite/sqlite_db.h"

namespace control {

SqliteStmt& SqliteStmt::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as the tagsText() result in
  // writeTags may be gone before step().
  sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

SqliteStmt& SqliteStmt::bindBlob(int i, std::string_view bytes) {
  sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  return *this;
}

SqliteStmt& SqliteStmt::bind(int i, std::int64_t value) {
  sqlite3_bind_int64(stmt_, i, value);
  return *this;
}

Result<bool> SqliteStmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // A plain INSERT, UPDATE or DELETE ends here too, which is why writers check only for an error.
  if (rc == SQLITE_DONE) return false;
  return fail(std::string("database: ") + sqlite3_errmsg(db_));
}

SqliteStmt& SqliteStmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return *this;
}

std::string SqliteStmt::text(int column) const {
  // Reading as a blob serves TEXT and BLOB columns alike and keeps embedded zero bytes. The
  // pointer is null for NULL and for zero length, and dies at the next step, hence the copy.
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::int64_t SqliteStmt::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

Result<SqliteDb> SqliteDb::open(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's lock on the connection, so two threads must not use it at once.
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that has to be closed; the message is copied
    // first because it belongs to that handle.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail("database " + path + ": " + message);
  }
  return SqliteDb(db);
}

Result<void> SqliteDb::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return fail("database: " + message);
  }
  return {};
}

Result<SqliteStmt> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in `sql` is compiled; scripts of several go through exec().
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return fail(std::string("database: ") + sqlite3_errmsg(db_));
  }
  return SqliteStmt(db_, stmt);
}

Result<std::map<std::string, std::int64_t>> readKeyedIntegers(SqliteDb& db, std::string_view sql) {
  auto s = db.prepare(sql);
  if (!s) return std::unexpected(s.error());
  std::map<std::string, std::int64_t> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // If a key repeats, the last row wins.
    out[s->text(0)] = s->integer(1);
  }
  return out;
}

Result<void> addMissingColumn(SqliteDb& db, std::string_view table, std::string_view column,
                              std::string_view type) {
  // SQLite has no ADD COLUMN IF NOT EXISTS; looking first lets this run at each opening.
  auto s = db.prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  if (!s) return std::unexpected(s.error());
  s->bind(1, table).bind(2, column);
  auto has = s->step();
  if (!has) return std::unexpected(has.error());
  if (*has) return {};
  // ALTER TABLE takes no bound parameters, so the names and type must be fixed text from the code,
  // as in prepareAccess.
  return db.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                 std::string(type));
}

Result<void> SqliteDb::commitTx() {
  auto r = exec("COMMIT");
  // A failed COMMIT can leave the transaction open, for instance when the database is busy. `r`
  // already holds that error, so the rollback doesn't hide it.
  if (!r) rollbackTx();
  return r;
}

}  // namespace control
