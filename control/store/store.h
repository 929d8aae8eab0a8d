// The control server's durable state, behind one small interface: the
// network's address prefix, the registered nodes with their assignments and
// keys, the nodes waiting for approval (which hold no name and no address),
// the address indexes given back by removed nodes, and the join keys (kept
// only as SHA-256 digests).
//
// Every operation that changes something has committed it when it returns
// successfully, so a caller may acknowledge it at once. Several processes may
// open the same store (the server and the short commands); their writes are
// serialised. One Store object is used from one thread at a time.
//
// Failures whose message is meant for the node that asked (a refused join
// key, a full waiting list) have Error::forClient set; all others are
// internal.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/base/result.h"

namespace control {

struct NodeRecord {
  std::string id;       // short, stable; what `approve` and `remove` take
  std::string name;     // unique host name; for a pending node the name it asked for
  std::string nodeKey;  // Ed25519 public key, 32 raw bytes; unique
  std::string os;
  std::string ipv4;        // in 100.64.0.0/10; empty while pending
  std::string ipv6;        // in the network's prefix; empty while pending
  bool pending = false;    // waiting for an operator's approval
  bool ephemeral = false;  // joined with an ephemeral key: removed a while after it goes offline
  // Given by its join key or an operator, never by the node; valid tags
  // (meshproto::checkTags), sorted. None while pending.
  std::vector<std::string> tags;
};

// What a node brings to registration.
struct NewNode {
  std::string nodeKey;  // 32 raw bytes
  std::string name;     // the name it asks for, already a host label
  std::string os;
};

struct JoinKeyKind {
  bool reusable = false;               // any number of nodes may join with it
  bool ephemeral = false;              // the nodes that join with it are ephemeral
  std::int64_t expiresAt = 0;          // seconds since 1970; 0: never
  std::vector<std::string> tags = {};  // the tags its nodes get, sorted
};

struct JoinKeyInfo {
  std::string id;  // short; what `revoke` takes (not the key)
  std::int64_t created = 0;
  JoinKeyKind kind;
  std::int64_t uses = 0;     // nodes that joined with it
  std::int64_t revoked = 0;  // seconds since 1970 when it was revoked; 0: not revoked
};

// A token of the admin API and console; the token itself is kept only as
// its digest.
struct AdminToken {
  std::string name;  // unique; what `admin-token revoke` takes
  bool readOnly = false;
  std::int64_t created = 0;  // seconds since 1970
};

// One change in the audit log.
struct AuditEntry {
  std::int64_t at = 0;  // seconds since 1970
  std::string who;      // a token's name, or "local command (user NAME)"
  std::string what;     // the change, in words
  std::string from;     // the address it came from ("local" for a short command)
};

// A server of the network with its lease.
struct ServerLease {
  std::string id;
  std::string relayAddress;
  std::int64_t leaseUntil = 0;  // seconds since 1970
};

// An issuer of ID tokens that the network trusts: a node whose token it
// signed, with the claims it asks for, joins without a join key.
struct IssuerRule {
  std::string name;      // the operator's; what `issuer remove` takes
  std::string url;       // the tokens' `iss`, exactly
  std::string audience;  // one of the tokens' `aud`
  // The key set (JWKS) given at `issuer add`; empty: found through the
  // issuer's discovery document.
  std::string jwks;
  std::vector<std::pair<std::string, std::string>> claims;  // KEY and PATTERN, all must match
  std::vector<std::string> tags;  // given to its nodes: valid (meshproto::checkTags), sorted
  bool ephemeral = false;         // its nodes are ephemeral
  std::int64_t created = 0;
};

// How a join key or an ID token registers a node.
struct Admission {
  bool ephemeral = false;
  std::vector<std::string> tags;  // valid (meshproto::checkTags), sorted
};

// What a verified ID token registers a node as.
struct TokenGrant {
  std::string issuer;             // the rule's name
  std::string useKey;             // digest of the token's issuer and jti: used once
  std::int64_t usableUntil = 0;   // the token's exp; the use is kept until then
  std::vector<std::string> tags;  // the issuer's: valid, sorted
  bool ephemeral = false;
};

// The bounds of the waiting list.
struct PendingLimits {
  std::size_t max = 1000;               // rows at most
  std::int64_t expirySeconds = 86'400;  // a row older than this is dropped
};

// A control server as the other servers of its network see it.
struct ServerInfo {
  std::string id;            // random, made at the server's start
  std::string relayAddress;  // HOST:PORT where other servers reach its listener
};

// One node's session as its server reports it.
struct SessionUpdate {
  std::string nodeKey;
  bool online = false;
  std::vector<std::string> endpoints;  // when online: as published, observed first
};

// A registered node with its session.
struct NodeState {
  NodeRecord record;
  bool online = false;
  std::string serverId;  // the server holding its control connection; empty offline
  std::vector<std::string> endpoints;
};

// One node's entry in the change log.
struct NodeChange {
  std::string nodeId;
  std::string nodeKey;
  // The node now; none when it was removed. A pending node shows as a record
  // with pending set (so a server holding its connection learns of approval
  // from the record turning not pending).
  std::optional<NodeState> state;
};

struct ChangeBatch {
  std::int64_t seq = 0;  // the newest change read; pass it to the next call
  bool reloadAll = false;
  std::vector<NodeChange> changes;
  bool policyChanged = false;  // a new access policy came among these changes
};

// The network's access policy as the store keeps it: the document as it was
// set, and its version (counting from 1). Version 0: the network has none.
struct StoredPolicy {
  std::int64_t version = 0;
  std::string document;
};

// Wakes a server when another writer committed a change.
class ChangeFeed {
 public:
  virtual ~ChangeFeed() = default;
  // Readable when a change may have come; -1 when the feed can only be polled.
  [[nodiscard]] virtual int fd() const = 0;
  // Consumes what made fd() readable. Fails when the feed's connection was
  // lost: the owner opens a new feed and catches up with changesSince().
  [[nodiscard]] virtual Result<void> drain() = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // The network's unique-local prefix ("fdXX:XXXX:XXXX::/48"), picked once
  // when the store was made and never changed.
  [[nodiscard]] virtual Result<std::string> prefix() = 0;

  // Adds a join key by its digest (lower-case hex SHA-256 of the key's
  // secret) and gives the key's id.
  [[nodiscard]] virtual Result<std::string> addJoinKey(const std::string& digestHex,
                                                       const JoinKeyKind& kind) = 0;
  // Every join key, oldest first.
  [[nodiscard]] virtual Result<std::vector<JoinKeyInfo>> joinKeys() = 0;
  // Revokes the join key with this id: it stays listed, with the time, and
  // is refused from now on. Fails when there is none or it is revoked.
  [[nodiscard]] virtual Result<void> revokeJoinKey(const std::string& id) = 0;

  // In one transaction: uses the join key with this digest (a one-use key
  // only once, an expired key never) and registers the node, giving it a
  // name and addresses (a pending record of the node key becomes the
  // registered one). Fails, changing nothing, when the key is refused or the
  // node key is already registered.
  [[nodiscard]] virtual Result<NodeRecord> registerWithJoinKey(const NewNode& node,
                                                               const std::string& digestHex) = 0;
  // The issuers of ID tokens the network trusts: adding one (a refusal
  // when the name is taken), every one by name, and removing one by name.
  [[nodiscard]] virtual Result<void> addIssuer(const IssuerRule& rule) = 0;
  [[nodiscard]] virtual Result<std::vector<IssuerRule>> issuers() = 0;
  [[nodiscard]] virtual Result<void> removeIssuer(const std::string& name) = 0;
  // In one transaction: records the token's use (a refusal for the client
  // when the same key was used before and has not expired; uses past their
  // time are dropped) and registers the node as the grant says, as
  // registerWithJoinKey does.
  [[nodiscard]] virtual Result<NodeRecord> registerWithIdToken(const NewNode& node,
                                                               const TokenGrant& grant) = 0;

  // A registered node came back with a join key (it pins a replaced
  // certificate through it): counts the key's use by this node, as a join
  // would, unless this node was the last to use it. A key that a join would
  // refuse (unknown, spent, expired) counts nothing. True when counted.
  [[nodiscard]] virtual Result<bool> countJoinKeyUse(const std::string& digestHex,
                                                     const std::string& nodeId) = 0;
  // Records an unknown node as pending, without name or addresses; a pending
  // record of the same node key is given back as it is. Drops rows past the
  // expiry first; fails (for the client) when the list is full.
  [[nodiscard]] virtual Result<NodeRecord> addPending(const NewNode& node,
                                                      const PendingLimits& limits) = 0;
  // Drops pending rows older than the expiry; gives how many went.
  [[nodiscard]] virtual Result<int> expirePending(std::int64_t expirySeconds) = 0;
  // Approves a pending node, giving it its name and addresses; fails when no
  // pending node has this id.
  [[nodiscard]] virtual Result<NodeRecord> approve(const std::string& id) = 0;
  // Removes a node (pending or not) and gives back what it was. A registered
  // node's address index returns to the pool after the quarantine.
  [[nodiscard]] virtual Result<NodeRecord> remove(const std::string& id) = 0;
  // How long a removed node's addresses rest before another node gets them
  // (kept in the store, so the short commands allocate by the same rule).
  [[nodiscard]] virtual Result<void> setAddressQuarantine(std::int64_t seconds) = 0;

  // In one transaction: adds and then removes tags of the registered node
  // with this id (a tag it has already, or lacks, is no error) and logs the
  // change. Fails, changing nothing, when no registered node has the id or
  // it would have more than meshproto::kMaxTagsPerNode tags.
  [[nodiscard]] virtual Result<NodeRecord> editTags(const std::string& id,
                                                    const std::vector<std::string>& add,
                                                    const std::vector<std::string>& remove) = 0;

  // The access policy in force.
  [[nodiscard]] virtual Result<StoredPolicy> policy() = 0;
  // In one transaction: replaces the policy with this document (checked by
  // the caller) under the next version, and logs a change that every server
  // reads as "the policy changed". Gives the new version.
  [[nodiscard]] virtual Result<std::int64_t> setPolicy(const std::string& document) = 0;

  [[nodiscard]] virtual Result<std::optional<NodeRecord>> findByKey(const std::string& nodeKey) = 0;
  // Every registered node in the order they were added, then every pending one.
  [[nodiscard]] virtual Result<std::vector<NodeRecord>> nodes() = 0;

  // A value of the store's settings table (empty when unset), and setting it.
  [[nodiscard]] virtual Result<std::string> setting(const std::string& key) = 0;
  [[nodiscard]] virtual Result<void> setSetting(const std::string& key,
                                                const std::string& value) = 0;

  // A mark that changes when another process has committed a change since
  // the last call (the server polls it to notice approvals and removals).
  [[nodiscard]] virtual Result<std::uint64_t> changeMark() = 0;

  // ---- Several servers of one network ------------------------------------
  //
  // Online state lives in the store, so that every server of a network lists
  // every node as it is, wherever its control connection landed. Each server
  // names itself with a random id made at start and holds a lease on it.
  //
  // Every call that changes what a peer list shows (registration, approval,
  // removal, a session's start, end or endpoints) appends one row per node
  // to the change log in the same transaction, and tells the change feeds
  // after commit. Times are the store's own clock, so that servers whose
  // clocks differ agree on leases.

  // Creates or extends this server's lease by `seconds` from now and records
  // the address other servers reach its listener at.
  [[nodiscard]] virtual Result<void> renewLease(const ServerInfo& self, std::int64_t seconds) = 0;
  // Ends the leases that lapsed: in one transaction, deletes those servers
  // with their sessions and relay holders, logging a change for every node
  // that went offline. Gives the ids of the servers that went.
  [[nodiscard]] virtual Result<std::vector<std::string>> expireServers() = 0;
  // Deletes this server's row, sessions and relay holders (a clean stop).
  [[nodiscard]] virtual Result<void> dropServer(const std::string& serverId) = 0;

  // In one transaction, applies the session changes of one server. Online:
  // the node's session is on `serverId` with these endpoints (taking it over
  // from any other server). Offline: the node's session on `serverId` ended;
  // a session another server took over meanwhile stays. Unknown or pending
  // node keys are skipped.
  [[nodiscard]] virtual Result<void> applySessions(const std::string& serverId,
                                                   std::span<const SessionUpdate> updates) = 0;

  // When each registered node's control connection last ended (seconds
  // since 1970, by node key); a node that never left is not in it.
  [[nodiscard]] virtual Result<std::map<std::string, std::int64_t>> lastSeen() = 0;

  // When each node key stops logging in (seconds since 1970, by node key);
  // a key without an expiry is not in it.
  [[nodiscard]] virtual Result<std::map<std::string, std::int64_t>> keyExpiries() = 0;
  // The one node key's (0: none).
  [[nodiscard]] virtual Result<std::int64_t> keyExpiry(const std::string& nodeKey) = 0;
  // Sets it (0: no expiry).
  [[nodiscard]] virtual Result<void> setKeyExpiry(const std::string& nodeKey,
                                                  std::int64_t expiresAt) = 0;

  // Moves the registered node of oldKey to newKey (same id, name, addresses
  // and everything else of its row; its session and last-seen time follow)
  // with newKey's expiry (0: none), and keeps oldKey as replaced; the
  // node's record under its new key. Fails when no registered node has
  // oldKey or newKey is taken (or was replaced before).
  [[nodiscard]] virtual Result<NodeRecord> rotateKey(const std::string& oldKey,
                                                     const std::string& newKey,
                                                     std::int64_t expiresAt) = 0;
  // Whether nodeKey was replaced by a newer key of its node.
  [[nodiscard]] virtual Result<bool> keyReplaced(const std::string& nodeKey) = 0;

  // Every registered node with its session (the full load), in the order
  // nodes() gives them.
  [[nodiscard]] virtual Result<std::vector<NodeState>> nodeStates() = 0;
  // The newest change's sequence number; 0 when the log is empty.
  [[nodiscard]] virtual Result<std::int64_t> lastChange() = 0;
  // The changes after `seq`, at most one per node, each with the node's state
  // now. Sets reloadAll (and no changes) when the log no longer reaches back
  // to `seq` or holds more than `max` nodes' changes after it.
  [[nodiscard]] virtual Result<ChangeBatch> changesSince(std::int64_t seq, std::size_t max) = 0;
  // Drops change-log rows older than this many seconds (keeping the newest).
  [[nodiscard]] virtual Result<void> pruneChanges(std::int64_t olderThanSeconds) = 0;

  // The relay: which server holds a node's relay connection.
  [[nodiscard]] virtual Result<void> setRelayHolder(const std::string& nodeKey,
                                                    const std::string& serverId) = 0;
  // Clears it when `serverId` still holds it.
  [[nodiscard]] virtual Result<void> clearRelayHolder(const std::string& nodeKey,
                                                      const std::string& serverId) = 0;
  // The live server holding the node's relay connection; none when nobody does.
  [[nodiscard]] virtual Result<std::optional<ServerInfo>> relayHolder(
      const std::string& nodeKey) = 0;
  // A secret that every server of the network shares (32 random bytes, made
  // once with the store): servers prove it to one another on relay links.
  [[nodiscard]] virtual Result<std::string> clusterSecret() = 0;

  // A feed that wakes its owner when another writer may have committed a
  // change: the server watches fd() and then reads changesSince(). fd() is
  // -1 for a store that cannot push (the owner polls lastChange()).
  [[nodiscard]] virtual Result<std::unique_ptr<ChangeFeed>> openChangeFeed() = 0;

  // ---- The operator's console --------------------------------------------
  //
  // Stores made for tests of other parts may leave these out: they fail.

  // Adds an admin token by its digest (lower-case hex SHA-256); fails when
  // the name is taken.
  [[nodiscard]] virtual Result<void> addAdminToken(const AdminToken& token,
                                                   const std::string& digestHex);
  // Every admin token, oldest first.
  [[nodiscard]] virtual Result<std::vector<AdminToken>> adminTokens();
  // Deletes the admin token of this name; fails when there is none.
  [[nodiscard]] virtual Result<void> revokeAdminToken(const std::string& name);
  // The admin token with this digest; none when no token has it.
  [[nodiscard]] virtual Result<std::optional<AdminToken>> adminTokenByDigest(
      const std::string& digestHex);
  // Appends one entry (its time is the store's clock) to the audit log.
  [[nodiscard]] virtual Result<void> appendAudit(const AuditEntry& entry);
  // A change and its audit entry in one transaction: beginChange() opens one
  // that every call joins until commitChange(), or abandonChange() rolls it
  // all back. A store without them runs each call on its own.
  [[nodiscard]] virtual Result<void> beginChange();
  [[nodiscard]] virtual Result<void> commitChange();
  virtual void abandonChange();
  // The audit log's entries at or after `since` (seconds since 1970), oldest
  // first.
  [[nodiscard]] virtual Result<std::vector<AuditEntry>> auditSince(std::int64_t since);
  // The servers that hold a lease, and when each pending node came (by id).
  [[nodiscard]] virtual Result<std::vector<ServerLease>> serverLeases();
  [[nodiscard]] virtual Result<std::map<std::string, std::int64_t>> pendingSince();
};

// The store in DIR/control.db (SQLite, WAL mode, full sync, files mode
// 0600). With `create`, makes DIR (mode 0700) and the database when missing;
// without, fails with a message that names DIR and how to make a network
// there.
[[nodiscard]] Result<std::unique_ptr<Store>> openSqliteStore(const std::string& dir, bool create);

// The store in a PostgreSQL database ("postgres://..." or "postgresql://..."
// connection URL). With `create`, creates or upgrades the schema (one
// transaction) and the network's rows when missing; without, fails when the
// database holds no network.
[[nodiscard]] Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url, bool create);

// Where a store is: a PostgreSQL URL, or else DIR/control.db.
struct StoreLocation {
  std::string stateDir;
  std::string url;  // empty: SQLite in stateDir
};
[[nodiscard]] Result<std::unique_ptr<Store>> openStore(const StoreLocation& where, bool create);
// Whether the text is a URL the PostgreSQL store takes ("postgres://" or
// "postgresql://").
[[nodiscard]] bool isPostgresUrl(std::string_view text);

}  // namespace control
