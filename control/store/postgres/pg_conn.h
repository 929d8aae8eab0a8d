// A thin RAII layer over libpq: a connection, its results and transactions,
// with failures as result values. Every query goes through PQexecParams with
// its values as parameters, never pasted into the SQL text. Not thread-safe;
// one thread uses a connection at a time.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "control/base/result.h"
#include "control/store/transaction.h"

namespace control {

// One query parameter: text, raw bytes (bytea) or NULL.
struct PgParam {
  std::string value;
  bool bytes = false;
  bool null = false;

  // Implicit, so that a call lists its values as they are.
  PgParam(std::string_view text) : value(text) {}
  PgParam(const std::string& text) : value(text) {}
  PgParam(const char* text) : value(text) {}
  PgParam(std::int64_t n) : value(std::to_string(n)) {}
  [[nodiscard]] static PgParam raw(std::string_view b) {
    PgParam p{b};
    p.bytes = true;
    return p;
  }
  [[nodiscard]] static PgParam none() {
    PgParam p{""};
    p.null = true;
    return p;
  }
};

// A text[] parameter's value: every element quoted, so any text travels.
[[nodiscard]] PgParam pgTextArray(const std::vector<std::string>& items);

// SQLSTATE codes the store acts on.
inline constexpr std::string_view kPgUniqueViolation = "23505";

class PgResult {
 public:
  explicit PgResult(PGresult* res) : res_(res) {}
  PgResult(PgResult&& other) noexcept : res_(other.res_) { other.res_ = nullptr; }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  PgResult& operator=(PgResult&&) = delete;
  ~PgResult() { PQclear(res_); }

  [[nodiscard]] int rows() const { return PQntuples(res_); }
  [[nodiscard]] bool isNull(int row, int column) const {
    return PQgetisnull(res_, row, column) != 0;
  }
  [[nodiscard]] std::string text(int row, int column) const;
  // A bytea column's bytes.
  [[nodiscard]] std::string bytes(int row, int column) const;
  [[nodiscard]] std::int64_t integer(int row, int column) const;
  [[nodiscard]] bool boolean(int row, int column) const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  [[nodiscard]] int changed() const;
  [[nodiscard]] PGresult* raw() const { return res_; }

 private:
  PGresult* res_;
};

// A failed query: the message, and the SQLSTATE and constraint that say why.
struct PgFailure {
  Error error;
  std::string sqlState;
  std::string constraint;
};

class PgConn {
 public:
  // Connects to the database at this URL. Failures never carry the URL or
  // its password.
  [[nodiscard]] static Result<PgConn> connect(const std::string& url);
  PgConn(PgConn&& other) noexcept
      : conn_(other.conn_),
        url_(std::move(other.url_)),
        prepared_(std::move(other.prepared_)),
        inTx_(other.inTx_) {
    other.conn_ = nullptr;
  }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  PgConn& operator=(PgConn&&) = delete;
  ~PgConn() { PQfinish(conn_); }

  [[nodiscard]] Result<PgResult> exec(std::string_view sql,
                                      std::initializer_list<PgParam> params = {});
  [[nodiscard]] Result<PgResult> exec(std::string_view sql, const std::vector<PgParam>& params);
  // The same, keeping the SQLSTATE of a failure for the caller to act on.
  [[nodiscard]] std::expected<PgResult, PgFailure> tryExec(std::string_view sql,
                                                           const std::vector<PgParam>& params);

  [[nodiscard]] PGconn* raw() const { return conn_; }

  // What opens a transaction unless the caller names one with an isolation
  // level.
  static constexpr const char* kBeginTx = "BEGIN";

 private:
  template <class>
  friend class Transaction;
  [[nodiscard]] Result<void> beginTx(const char* statement);
  // A transaction that failed on the way answers COMMIT with ROLLBACK: that
  // is a failure too.
  [[nodiscard]] Result<void> commitTx();
  void rollbackTx();
  [[nodiscard]] bool inTx() const { return inTx_; }
  [[nodiscard]] Result<void> beginSavepoint();
  [[nodiscard]] Result<void> releaseSavepoint();
  void rollbackSavepoint();
  PgConn(PGconn* conn, std::string url) : conn_(conn), url_(std::move(url)) {}
  // A lost connection is made again before a statement outside a
  // transaction, never inside one (what ran before the loss is gone).
  [[nodiscard]] Result<void> ensureConnected();
  PGconn* conn_;
  // The statement made for each query text run so far: parsed and planned
  // once per connection.
  [[nodiscard]] std::expected<const std::string*, PgFailure> prepared(const std::string& sql,
                                                                      int params);
  std::string url_;  // only to keep it out of messages
  std::unordered_map<std::string, std::string> prepared_;
  bool inTx_ = false;
};

// A transaction: PgTx::begin(conn), or PgTx::begin(conn, "BEGIN ISOLATION
// LEVEL ...").
using PgTx = Transaction<PgConn>;

}  // namespace control
