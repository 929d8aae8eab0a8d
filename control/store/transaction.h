// A transaction on one connection of a store that rolls back unless
// committed; both stores' connections use it. The connection type says what
// each step is to its database, in private members this class may call:
//   Result<void> beginTx(const char* statement)  (kBeginTx by default)
//   Result<void> commitTx()   (the transaction is over, committed or not)
//   void rollbackTx()
#pragma once

#include <expected>
#include <utility>

#include "control/base/result.h"

namespace control {

template <class Conn>
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(Conn& conn,
                                                 const char* statement = Conn::kBeginTx) {
    if (auto r = conn.beginTx(statement); !r) return std::unexpected(r.error());
    return Transaction(&conn);
  }
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (conn_ != nullptr) conn_->rollbackTx();
  }
  [[nodiscard]] Result<void> commit() { return std::exchange(conn_, nullptr)->commitTx(); }

 private:
  explicit Transaction(Conn* conn) : conn_(conn) {}
  Conn* conn_;
};

}  // namespace control
