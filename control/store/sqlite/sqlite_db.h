// A thin RAII layer over the SQLite C interface: a connection and prepared
// statements whose failures come back as result values with SQLite's
// message. Not thread-safe; one thread uses a connection at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "control/base/result.h"
#include "control/store/transaction.h"

namespace control {

class SqliteStmt {
 public:
  SqliteStmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteStmt(SqliteStmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
  }
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;
  SqliteStmt& operator=(SqliteStmt&&) = delete;
  ~SqliteStmt() { sqlite3_finalize(stmt_); }

  // Parameters are numbered from 1; text and blobs are copied.
  SqliteStmt& bind(int i, std::string_view text);
  SqliteStmt& bindBlob(int i, std::string_view bytes);
  SqliteStmt& bind(int i, std::int64_t value);
  // True while there is a row; false at the end.
  [[nodiscard]] Result<bool> step();
  // Makes the statement ready to run again with new parameters.
  SqliteStmt& reset();
  [[nodiscard]] std::string text(int column) const;  // text or blob bytes
  [[nodiscard]] std::int64_t integer(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class SqliteDb {
 public:
  // Opens (creating) the database file.
  [[nodiscard]] static Result<SqliteDb> open(const std::string& path);
  SqliteDb(SqliteDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  SqliteDb& operator=(SqliteDb&&) = delete;
  ~SqliteDb() { sqlite3_close(db_); }

  // Runs statements that return no rows.
  [[nodiscard]] Result<void> exec(const std::string& sql);
  [[nodiscard]] Result<SqliteStmt> prepare(std::string_view sql);
  // Rows changed by the last statement.
  [[nodiscard]] int changes() const { return sqlite3_changes(db_); }
  // Whether a transaction is open.
  [[nodiscard]] bool inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

  // A write transaction takes the write lock at once; a read transaction
  // reads one snapshot of the database.
  static constexpr const char* kBeginTx = "BEGIN IMMEDIATE";
  static constexpr const char* kBeginReadTx = "BEGIN DEFERRED";

 private:
  template <class>
  friend class Transaction;
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  [[nodiscard]] Result<void> beginTx(const char* statement) { return exec(statement); }
  // A COMMIT that fails leaves the transaction open: it is rolled back.
  [[nodiscard]] Result<void> commitTx();
  void rollbackTx() { (void)exec("ROLLBACK"); }
  [[nodiscard]] bool inTx() const { return inTransaction(); }
  [[nodiscard]] Result<void> beginSavepoint() { return exec("SAVEPOINT change_step"); }
  [[nodiscard]] Result<void> releaseSavepoint() { return exec("RELEASE change_step"); }
  void rollbackSavepoint() {
    (void)exec("ROLLBACK TO change_step");
    (void)exec("RELEASE change_step");
  }
  sqlite3* db_;
};

// The rows of a query of two columns, text and integer, as a map from the
// first to the second.
[[nodiscard]] Result<std::map<std::string, std::int64_t>> readKeyedIntegers(SqliteDb& db,
                                                                            std::string_view sql);

// For the upgrades of the layout: adds the column (`type` is its type and
// constraints) unless the table has it already.
[[nodiscard]] Result<void> addMissingColumn(SqliteDb& db, std::string_view table,
                                            std::string_view column, std::string_view type);

// A write transaction (SqliteTx::begin(db)), or a read transaction
// (SqliteTx::begin(db, SqliteDb::kBeginReadTx)) that ends with it.
using SqliteTx = Transaction<SqliteDb>;

}  // namespace control
