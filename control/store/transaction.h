// A transaction on one connection of a store that rolls back unless
// committed; both stores' connections use it. The connection type says what
// each step is to its database, in private members this class may call:
//   Result<void> beginTx(const char* statement)  (kBeginTx by default)
//   Result<void> commitTx()   (the transaction is over, committed or not)
//   void rollbackTx()
//   bool inTx() const
//   Result<void> beginSavepoint(), Result<void> releaseSavepoint(),
//   void rollbackSavepoint()
// Begun inside an open transaction, it is a savepoint of that one: its
// changes stand or fall with the outer transaction's, and a rollback undoes
// only its own.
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
    const bool nested = conn.inTx();
    if (auto r = nested ? conn.beginSavepoint() : conn.beginTx(statement); !r) {
      return std::unexpected(r.error());
    }
    return Transaction(&conn, nested);
  }
  Transaction(Transaction&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), nested_(other.nested_) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (conn_ == nullptr) return;
    if (nested_) {
      conn_->rollbackSavepoint();
    } else {
      conn_->rollbackTx();
    }
  }
  [[nodiscard]] Result<void> commit() {
    if (nested_) {
      // A release that fails leaves the savepoint to the destructor.
      auto r = conn_->releaseSavepoint();
      if (r) conn_ = nullptr;
      return r;
    }
    return std::exchange(conn_, nullptr)->commitTx();
  }

 private:
  Transaction(Conn* conn, bool nested) : conn_(conn), nested_(nested) {}
  Conn* conn_;
  bool nested_;
};

}  // namespace control
