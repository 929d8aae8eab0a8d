// The control server's durable state, behind one small interface: the
// network's address prefix, the nodes with their assignments and keys, and
// the join keys (kept only as SHA-256 digests).
//
// Every operation that changes something has committed it when it returns
// successfully, so a caller may acknowledge it at once. Several processes may
// open the same store (the server and the short commands); their writes are
// serialised. One Store object is used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/result.h"

namespace control {

struct NodeRecord {
  std::string id;       // short, stable; what `approve` and `remove` take
  std::string name;     // unique host name within the network
  std::string nodeKey;  // Ed25519 public key, 32 raw bytes; unique
  std::string os;
  std::string ipv4;      // in 100.64.0.0/10
  std::string ipv6;      // in the network's prefix
  bool pending = false;  // waiting for an operator's approval
};

// What a node brings to registration.
struct NewNode {
  std::string nodeKey;  // 32 raw bytes
  std::string name;     // the name it asks for, already a host label
  std::string os;
};

class Store {
 public:
  virtual ~Store() = default;

  // The network's unique-local prefix ("fdXX:XXXX:XXXX::/48"), picked once
  // when the store was made and never changed.
  [[nodiscard]] virtual Result<std::string> prefix() = 0;

  // Adds a join key by its digest (lower-case hex SHA-256 of the key text).
  [[nodiscard]] virtual Result<void> addJoinKey(const std::string& digestHex) = 0;

  // In one transaction: consumes the unused join key with this digest and
  // registers the node (or approves its pending record). Fails, changing
  // nothing, when the key is unknown or used, or the node key is already
  // registered.
  [[nodiscard]] virtual Result<NodeRecord> registerWithJoinKey(const NewNode& node,
                                                               const std::string& digestHex) = 0;
  // Records an unknown node as pending, with its assignments reserved.
  [[nodiscard]] virtual Result<NodeRecord> addPending(const NewNode& node) = 0;
  // Approves a pending node; fails when no pending node has this id.
  [[nodiscard]] virtual Result<NodeRecord> approve(const std::string& id) = 0;
  // Removes a node (pending or not) and gives back what it was.
  [[nodiscard]] virtual Result<NodeRecord> remove(const std::string& id) = 0;

  [[nodiscard]] virtual Result<std::optional<NodeRecord>> findByKey(const std::string& nodeKey) = 0;
  // Every node, in the order they were added.
  [[nodiscard]] virtual Result<std::vector<NodeRecord>> nodes() = 0;

  // A mark that changes when another process has committed a change since
  // the last call (the server polls it to notice approvals and removals).
  [[nodiscard]] virtual Result<std::uint64_t> changeMark() = 0;
};

// The store in DIR/control.db (SQLite, WAL mode, full sync); makes DIR with
// mode 0700 and the database when missing.
[[nodiscard]] Result<std::unique_ptr<Store>> openSqliteStore(const std::string& dir);

}  // namespace control
