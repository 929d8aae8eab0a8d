// The store in one SQLite database: WAL mode with full sync, so a commit is on
// disk when it returns, and the short commands can write while the server
// runs. Several servers on one computer may share the file: sessions, leases
// and the change log are tables of it too (sqlite_sessions.h,
// sqlite_changes.h), and a server learns of other writers by polling
// lastChange().
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "control/base/crypto.h"
#include "control/base/timestamp.h"
#include "control/store/assign.h"
#include "control/store/row_id.h"
#include "control/store/sqlite/sqlite_access.h"
#include "control/store/sqlite/sqlite_addresses.h"
#include "control/store/sqlite/sqlite_admin.h"
#include "control/store/sqlite/sqlite_changes.h"
#include "control/store/sqlite/sqlite_db.h"
#include "control/store/sqlite/sqlite_issuers.h"
#include "control/store/sqlite/sqlite_join_keys.h"
#include "control/store/sqlite/sqlite_key_expiry.h"
#include "control/store/sqlite/sqlite_key_rotation.h"
#include "control/store/sqlite/sqlite_node_rows.h"
#include "control/store/sqlite/sqlite_sessions.h"
#include "control/store/store.h"
#include "control/store/tags_column.h"
#include "meshproto/access_policy.h"

namespace control {

namespace {

// IF NOT EXISTS leaves a table from an earlier layout as it is, so a new column has to be added in
// init() as well, as `ephemeral` is. AUTOINCREMENT never reuses a `seq`, so ordering by it keeps
// the order of arrival after deletions. `pending.name` is not UNIQUE: two waiting nodes may ask
// for the same name, and the clash is settled at approval.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS nodes (
  seq        INTEGER PRIMARY KEY AUTOINCREMENT,
  id         TEXT NOT NULL UNIQUE,
  node_key   BLOB NOT NULL UNIQUE,
  name       TEXT NOT NULL UNIQUE,
  os         TEXT NOT NULL,
  addr_index INTEGER NOT NULL UNIQUE,
  ipv4       TEXT NOT NULL UNIQUE,
  ipv6       TEXT NOT NULL UNIQUE,
  pending    INTEGER NOT NULL,
  created    INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pending (
  seq      INTEGER PRIMARY KEY AUTOINCREMENT,
  id       TEXT NOT NULL UNIQUE,
  node_key BLOB NOT NULL UNIQUE,
  name     TEXT NOT NULL,
  os       TEXT NOT NULL,
  created  INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS free_addrs (
  addr_index INTEGER PRIMARY KEY,
  released   INTEGER NOT NULL
);
)sql";

// Pending rows of the first layout held a name and an address in `nodes`:
// they move to `pending`, and their indexes are free at once.
constexpr const char* kMovePending = R"sql(
INSERT OR IGNORE INTO pending (id, node_key, name, os, created)
  SELECT id, node_key, name, os, created FROM nodes WHERE pending = 1;
INSERT OR IGNORE INTO free_addrs (addr_index, released)
  SELECT addr_index, 0 FROM nodes WHERE pending = 1;
DELETE FROM nodes WHERE pending = 1;
)sql";

// In raw bytes; the settings table holds the secret as hex, so as 64 digits. The same constant is
// used to make the secret and to decode the stored one, so another value would no longer match
// databases made before.
constexpr std::size_t kClusterSecretSize = 32;

// SQLite cannot push: the owner polls lastChange().
class PolledChangeFeed final : public ChangeFeed {
 public:
  // -1 tells the owner that there is no descriptor to watch.
  int fd() const override { return -1; }
  // Nothing ever becomes readable, so there is nothing to consume and this succeeds at once.
  Result<void> drain() override { return {}; }
};

// Most methods hand db_ to the helpers of one table group and add the clock or a transaction. A
// method that changes several tables opens a SqliteTx and commits it last; each earlier return
// drops the transaction uncommitted, which rolls its work back. init() must succeed before any
// other call, since it makes the tables and fills the cached prefix and secret.
class SqliteStore final : public Store {
 public:
  explicit SqliteStore(SqliteDb db) : db_(std::move(db)) {}

  Result<void> init() {
    // These come before the transaction because SQLite can't switch the journal mode inside one.
    // The timeout comes first, so that later statements wait up to 10 seconds for another
    // process's lock instead of failing at once.
    if (auto r = db_.exec("PRAGMA busy_timeout = 10000; PRAGMA journal_mode = WAL;"
                          "PRAGMA synchronous = FULL;");
        !r) {
      return r;
    }
    // One transaction covers tables, migrations and first settings: a process that dies halfway
    // leaves no half-made network, and a second one starting at the same time finds either nothing
    // or everything.
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = db_.exec(kSchema); !r) return r;
    // kSchema has no such column, so this adds it to fresh and older databases alike; existing
    // nodes count as not ephemeral.
    if (auto r = addMissingColumn(db_, "nodes", "ephemeral", "INTEGER NOT NULL DEFAULT 0"); !r) {
      return r;
    }
    // Needs the `pending` and `free_addrs` tables from kSchema. It runs at every start but finds
    // work only once: insertNode() writes 0 into nodes.pending, so after the first move no row
    // matches. The copies come before the DELETE, which would otherwise lose the rows they read.
    if (auto r = db_.exec(kMovePending); !r) return r;
    if (auto r = prepareJoinKeys(db_); !r) return r;
    if (auto r = prepareSessions(db_); !r) return r;
    if (auto r = prepareChanges(db_); !r) return r;
    if (auto r = prepareKeyExpiry(db_); !r) return r;
    // Tags and the access policy.
    if (auto r = prepareAccess(db_); !r) return r;
    // Issuers of ID tokens and the tokens' uses.
    if (auto r = prepareIssuers(db_); !r) return r;
    if (auto r = prepareAdminTables(db_); !r) return r;
    if (auto r = prepareKeyRotation(db_); !r) return r;
    if (auto r = makeClusterSecret(); !r) return r;
    auto current = setting("prefix");
    if (!current) return std::unexpected(current.error());
    // An empty setting means a new network. The prefix is the byte fd and 5 random bytes, 48 bits
    // in all: fd 12 34 56 78 9a stands for fd12:3456:789a::/48. `next_index` is set in the same
    // transaction, so a stored prefix comes with a starting index.
    if (current->empty()) {
      auto random = randomBytes(5);
      if (!random) return std::unexpected(random.error());
      std::string prefix = "\xfd" + *random;
      if (auto r = setSetting("prefix", prefixText(prefix)); !r) return r;
      if (auto r = setSetting("next_index", "1"); !r) return r;
    }
    if (auto r = tx->commit(); !r) return r;
    // Read back and parsed whether it was made just now or long ago, so both cases take the same
    // path. The raw form is kept for building IPv6 addresses and the text for prefix(); caching
    // them is sound because the prefix never changes once set.
    auto text = setting("prefix");
    if (!text) return std::unexpected(text.error());
    auto raw = parsePrefix(*text);
    if (!raw) return std::unexpected(raw.error());
    prefixRaw_ = *raw;
    prefixText_ = *text;
    return {};
  }

  Result<std::string> prefix() override { return prefixText_; }

  Result<std::string> addJoinKey(const std::string& digestHex, const JoinKeyKind& kind) override {
    return insertJoinKey(db_, digestHex, kind, unixNow());
  }

  Result<std::vector<JoinKeyInfo>> joinKeys() override { return listJoinKeys(db_); }

  Result<void> revokeJoinKey(const std::string& id) override {
    return markJoinKeyRevoked(db_, id, unixNow());
  }

  Result<NodeRecord> registerWithJoinKey(const NewNode& node,
                                         const std::string& digestHex) override {
    // The key's use is recorded under the node's id, which is why registerUsing() passes the id
    // in. A refused key returns its error through the callback, and then nothing of the
    // registration stays.
    return registerUsing(node, [&](const std::string& id) -> Result<Admission> {
      auto kind = useJoinKey(db_, digestHex, id, unixNow());
      if (!kind) return std::unexpected(kind.error());
      return Admission{kind->ephemeral, kind->tags};
    });
  }

  Result<void> addIssuer(const IssuerRule& rule) override {
    return insertIssuer(db_, rule, unixNow());
  }

  Result<std::vector<IssuerRule>> issuers() override { return listIssuers(db_); }

  Result<void> removeIssuer(const std::string& name) override { return deleteIssuer(db_, name); }

  Result<NodeRecord> registerWithIdToken(const NewNode& node, const TokenGrant& grant) override {
    // The id is not needed here: a token's use is recorded under grant.useKey alone. The record is
    // in the same transaction as the node's row, so a registration that fails later does not use
    // up the token.
    return registerUsing(node, [&](const std::string&) -> Result<Admission> {
      if (auto r = recordTokenUse(db_, grant.useKey, grant.usableUntil, unixNow()); !r) {
        return std::unexpected(r.error());
      }
      return Admission{grant.ephemeral, grant.tags};
    });
  }

  Result<bool> countJoinKeyUse(const std::string& digestHex, const std::string& nodeId) override {
    return countKnownNodeUse(db_, digestHex, nodeId, unixNow());
  }

  Result<NodeRecord> addPending(const NewNode& node, const PendingLimits& limits) override {
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    // Before the lookup and the count, so that expired rows neither fill the list nor answer for
    // their node: a node whose own row has expired gets a new row with a new id.
    if (auto r = dropExpired(limits.expirySeconds); !r) return std::unexpected(r.error());
    auto existing = findByKey(node.nodeKey);
    if (!existing) return std::unexpected(existing.error());
    // A node that asks again while it waits gets its first record back, with the same id. This
    // comes before the limit check, so a full list does not turn away a node that is already on
    // it.
    if (*existing) {
      if (!(*existing)->pending) return refusal("node key already registered");
      return **existing;
    }
    auto count = db_.prepare("SELECT count(*) FROM pending");
    if (!count) return std::unexpected(count.error());
    if (auto r = count->step(); !r) return std::unexpected(r.error());
    // Counted before the insert, so `max` is the most rows there can be: with 1000, a count of 999
    // lets one more in and a count of 1000 refuses. The count and the insert share a transaction,
    // so two processes can't both take the last place.
    if (static_cast<std::uint64_t>(count->integer(0)) >= limits.max) {
      return refusal("too many nodes wait for approval; try again later");
    }
    auto rowId = newRowId();
    if (!rowId) return std::unexpected(rowId.error());
    NodeRecord r;
    r.id = std::move(*rowId);
    r.name = node.name;
    r.nodeKey = node.nodeKey;
    r.os = node.os;
    r.pending = true;
    auto s =
        db_.prepare("INSERT INTO pending (id, node_key, name, os, created) VALUES (?, ?, ?, ?, ?)");
    if (!s) return std::unexpected(s.error());
    // The key is raw bytes and is bound as a blob. SQLite never treats a text value as equal to a
    // blob, so a key stored as text would not be found by the lookups, which bind blobs.
    s->bind(1, r.id).bindBlob(2, r.nodeKey).bind(3, r.name).bind(4, r.os).bind(5, unixNow());
    if (auto st = s->step(); !st) return std::unexpected(st.error());
    if (auto c = appendChange(db_, r.id, r.nodeKey, unixNow()); !c) {
      return std::unexpected(c.error());
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return r;
  }

  Result<int> expirePending(std::int64_t expirySeconds) override {
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    auto n = dropExpired(expirySeconds);
    if (!n) return n;
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return n;
  }

  Result<NodeRecord> approve(const std::string& id) override {
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    auto s = db_.prepare(std::string("SELECT ") + kPendingColumns + " FROM pending WHERE id = ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, id);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("no pending node has the id " + id);
    // Copied out before the row is deleted; the copy supplies the key, name and system for the new
    // row.
    NodeRecord p = pendingOf(*s);
    if (auto r = deletePending(id); !r) return std::unexpected(r.error());
    // The id stays the same, so an operator's note of it remains valid. The name may not:
    // insertNode() picks another candidate when the requested one was taken meanwhile. Approved
    // nodes start without tags and are not ephemeral.
    auto added = insertNode(id, NewNode{p.nodeKey, p.name, p.os}, false, {});
    if (!added) return std::unexpected(added.error());
    if (auto r = appendChange(db_, id, p.nodeKey, unixNow()); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return *added;
  }

  Result<NodeRecord> remove(const std::string& id) override {
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    auto pending = findPending("id", id);
    if (!pending) return std::unexpected(pending.error());
    // A pending node has no address or session, so deleting its row and logging the change is
    // enough.
    if (*pending) {
      if (auto r = deletePending(id); !r) return std::unexpected(r.error());
      if (auto r = appendChange(db_, id, (*pending)->nodeKey, unixNow()); !r) {
        return std::unexpected(r.error());
      }
      if (auto r = tx->commit(); !r) return std::unexpected(r.error());
      return **pending;
    }
    auto record = findById(id);
    if (!record) return std::unexpected(record.error());
    // Goes before the DELETE: it is given only the id, and the address index is stored in the row
    // about to be deleted.
    if (auto r = releaseAddressOf(db_, id, unixNow()); !r) return std::unexpected(r.error());
    auto s = db_.prepare("DELETE FROM nodes WHERE id = ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, id);
    if (auto r = s->step(); !r) return std::unexpected(r.error());
    // Uses the key from the record read earlier, as the row is gone by now. This step logs nothing
    // itself; the appendChange() after it tells the other servers.
    if (auto r = deleteSessionsOfNode(db_, record->nodeKey); !r) return std::unexpected(r.error());
    if (auto r = appendChange(db_, id, record->nodeKey, unixNow()); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return *record;
  }

  Result<void> setAddressQuarantine(std::int64_t seconds) override {
    return setSetting("address_quarantine", std::to_string(seconds));
  }

  Result<NodeRecord> editTags(const std::string& id, const std::vector<std::string>& add,
                              const std::vector<std::string>& remove) override {
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    auto record = findById(id);
    if (!record) return record;
    record->tags = editedTags(std::move(record->tags), add, remove);
    // Checks the resulting list, not the arguments, so a node at the limit can swap one tag for
    // another in a single call. On failure nothing has been written yet.
    if (auto r = meshproto::checkTags(record->tags); !r) return std::unexpected(r.error());
    if (auto r = writeTags(db_, id, record->tags); !r) return std::unexpected(r.error());
    if (auto r = appendChange(db_, id, record->nodeKey, unixNow()); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return record;
  }

  Result<StoredPolicy> policy() override { return readPolicy(db_); }

  Result<std::int64_t> setPolicy(const std::string& document) override {
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    auto version = writePolicy(db_, document, unixNow());
    if (!version) return version;
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return version;
  }

  Result<std::optional<NodeRecord>> findByKey(const std::string& nodeKey) override {
    auto s = db_.prepare(std::string("SELECT ") + kNodeColumns + " FROM nodes WHERE node_key = ?");
    if (!s) return std::unexpected(s.error());
    s->bindBlob(1, nodeKey);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    // Registered rows are looked up first, then waiting ones. A key is in one table at most:
    // registering deletes the pending row, and addPending() refuses a key that is registered.
    // Callers tell the two apart by the record's `pending` flag.
    if (*row) return std::optional<NodeRecord>(recordOf(*s));
    return findPending("node_key", nodeKey);
  }

  Result<std::vector<NodeRecord>> nodes() override {
    std::vector<NodeRecord> out;
    auto s = db_.prepare(std::string("SELECT ") + kNodeColumns + " FROM nodes ORDER BY seq");
    if (!s) return std::unexpected(s.error());
    for (;;) {
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.push_back(recordOf(*s));
    }
    auto p = db_.prepare(std::string("SELECT ") + kPendingColumns + " FROM pending ORDER BY seq");
    if (!p) return std::unexpected(p.error());
    for (;;) {
      auto row = p->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.push_back(pendingOf(*p));
    }
    return out;
  }

  Result<std::string> setting(const std::string& key) override { return metaValue(db_, key); }

  Result<void> setSetting(const std::string& key, const std::string& value) override {
    return setMetaValue(db_, key, value);
  }

  Result<std::uint64_t> changeMark() override {
    // SQLite changes this value when another connection commits, not for commits made through db_,
    // so a server isn't woken by its own writes. The number means something only when compared
    // with an earlier one from the same connection.
    auto s = db_.prepare("PRAGMA data_version");
    if (!s) return std::unexpected(s.error());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    return static_cast<std::uint64_t>(s->integer(0));
  }

  Result<void> renewLease(const ServerInfo& self, std::int64_t seconds) override {
    // Stored as an end time, not a duration: a renewal for 30 seconds at time 1000 writes 1030,
    // whatever lease was there before.
    return writeLease(db_, self, unixNow() + seconds);
  }

  Result<std::vector<std::string>> expireServers() override {
    // Every server calls this every few seconds: the write lock only when
    // some lease did lapse.
    auto lapsed = lapsedServers(db_, unixNow());
    if (!lapsed || lapsed->empty()) return lapsed;
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    const std::int64_t now = unixNow();
    // Asked again under the write lock: since the first look a server may have renewed its lease,
    // or another process may have deleted the lapsed ones. Only this second list is acted on and
    // returned, and it may be empty.
    auto gone = lapsedServers(db_, now);
    if (!gone) return gone;
    for (const std::string& id : *gone) {
      if (auto r = deleteServer(db_, id, now); !r) return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return gone;
  }

  Result<void> dropServer(const std::string& serverId) override {
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = deleteServer(db_, serverId, unixNow()); !r) return r;
    return tx->commit();
  }

  Result<void> applySessions(const std::string& serverId,
                             std::span<const SessionUpdate> updates) override {
    // Avoids taking the write lock for nothing.
    if (updates.empty()) return {};
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = writeSessions(db_, serverId, updates, unixNow()); !r) return r;
    return tx->commit();
  }

  Result<std::map<std::string, std::int64_t>> lastSeen() override { return readLastSeen(db_); }
  Result<std::map<std::string, std::int64_t>> keyExpiries() override {
    return readKeyExpiries(db_);
  }
  Result<std::int64_t> keyExpiry(const std::string& nodeKey) override {
    return readKeyExpiry(db_, nodeKey);
  }
  Result<void> setKeyExpiry(const std::string& nodeKey, std::int64_t expiresAt) override {
    return writeKeyExpiry(db_, nodeKey, expiresAt);
  }
  Result<NodeRecord> rotateKey(const std::string& oldKey, const std::string& newKey,
                               std::int64_t expiresAt) override {
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    auto moved = moveNodeKey(db_, oldKey, newKey, expiresAt, unixNow());
    if (!moved) return std::unexpected(moved.error());
    // Read inside the transaction, so it sees the move before it is committed. If the row can't be
    // read back, the return drops the transaction and the node keeps its old key.
    auto record = findByKey(newKey);
    if (!record) return std::unexpected(record.error());
    if (!*record) return fail("the node's row went missing");
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return **record;
  }
  Result<bool> keyReplaced(const std::string& nodeKey) override {
    return readKeyReplaced(db_, nodeKey);
  }

  Result<std::vector<NodeState>> nodeStates() override {
    // A read transaction gives everything read here one snapshot, so a node can't be paired with a
    // session from a later moment. In WAL mode it doesn't hold up writers; the commit only ends
    // the snapshot.
    auto tx = SqliteTx::begin(db_, SqliteDb::kBeginReadTx);
    if (!tx) return std::unexpected(tx.error());
    auto states = readNodeStates(db_);
    if (!states) return states;
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return states;
  }

  Result<std::int64_t> lastChange() override { return readLastChange(db_); }

  Result<ChangeBatch> changesSince(std::int64_t seq, std::size_t max) override {
    return readChangesSince(db_, seq, max);
  }

  Result<void> pruneChanges(std::int64_t olderThanSeconds) override {
    // Turns an age into a point in time: at 10000 with an age of 3600, the limit is 6400.
    return dropChangesBefore(db_, unixNow() - olderThanSeconds);
  }

  Result<void> setRelayHolder(const std::string& nodeKey, const std::string& serverId) override {
    return writeRelayHolder(db_, nodeKey, serverId);
  }

  Result<void> clearRelayHolder(const std::string& nodeKey, const std::string& serverId) override {
    return deleteRelayHolder(db_, nodeKey, serverId);
  }

  Result<std::optional<ServerInfo>> relayHolder(const std::string& nodeKey) override {
    return readRelayHolder(db_, nodeKey, unixNow());
  }

  Result<std::string> clusterSecret() override { return clusterSecret_; }

  Result<std::unique_ptr<ChangeFeed>> openChangeFeed() override {
    return std::unique_ptr<ChangeFeed>(std::make_unique<PolledChangeFeed>());
  }

  Result<void> addAdminToken(const AdminToken& token, const std::string& digestHex) override {
    return insertAdminToken(db_, token, digestHex);
  }
  Result<std::vector<AdminToken>> adminTokens() override { return listAdminTokens(db_); }
  Result<void> revokeAdminToken(const std::string& name) override {
    return deleteAdminToken(db_, name);
  }
  Result<std::optional<AdminToken>> adminTokenByDigest(const std::string& digestHex) override {
    return findAdminToken(db_, digestHex);
  }
  Result<void> beginChange() override {
    // One change at a time: replacing the open transaction would discard the work already done in
    // it.
    if (change_) return fail("a change is open already");
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    // Kept in a member so that the transaction outlives this call and stays open until
    // commitChange() or abandonChange().
    change_.emplace(std::move(*tx));
    return {};
  }
  Result<void> commitChange() override {
    if (!change_) return fail("no change is open");
    auto r = change_->commit();
    // Cleared even when the commit failed, so the store isn't stuck with a dead change: what was
    // not committed is rolled back and beginChange() works again.
    change_.reset();
    return r;
  }
  // Destroying an uncommitted transaction rolls it back; with no change open this does nothing.
  void abandonChange() override { change_.reset(); }
  Result<void> appendAudit(const AuditEntry& entry) override { return insertAudit(db_, entry); }
  Result<std::vector<AuditEntry>> auditSince(std::int64_t since) override {
    return readAuditSince(db_, since);
  }
  Result<std::vector<ServerLease>> serverLeases() override { return readServerLeases(db_); }
  Result<std::map<std::string, std::int64_t>> pendingSince() override {
    return readPendingSince(db_);
  }

 private:
  // In one transaction: registers the node (taking over a pending record of
  // its key) once `use` allowed it; `use` gets the node's id and says how
  // the node is registered.
  Result<NodeRecord> registerUsing(
      const NewNode& node, const std::function<Result<Admission>(const std::string&)>& use) {
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    auto existing = findByKey(node.nodeKey);
    if (!existing) return std::unexpected(existing.error());
    if (*existing && !(*existing)->pending) return refusal("node key already registered");
    std::string id;
    // A waiting node keeps its id when it registers, so its record and log entries stay under one
    // id. Its pending row goes now, leaving the key in one table only; a refusal further down
    // brings the row back through the rollback.
    if (*existing) {
      id = (*existing)->id;
      if (auto r = deletePending(id); !r) return std::unexpected(r.error());
    } else {
      auto rowId = newRowId();
      if (!rowId) return std::unexpected(rowId.error());
      id = std::move(*rowId);
    }
    // Asked after the id is settled and before a name or address is taken. A refusal passes on the
    // callback's own error, including whether its message is meant for the client.
    auto admission = use(id);
    if (!admission) return std::unexpected(admission.error());
    auto added = insertNode(id, node, admission->ephemeral, admission->tags);
    if (!added) return std::unexpected(added.error());
    if (auto r = appendChange(db_, id, node.nodeKey, unixNow()); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return *added;
  }

  // Inside init's transaction: the network's shared secret, made once.
  Result<void> makeClusterSecret() {
    // Runs under init()'s transaction, so of two servers starting together on a new file one makes
    // the secret and the other reads it.
    auto hex = setting("cluster_secret");
    if (!hex) return std::unexpected(hex.error());
    if (hex->empty()) {
      auto random = randomHex(kClusterSecretSize);
      if (!random) return std::unexpected(random.error());
      *hex = std::move(*random);
      if (auto r = setSetting("cluster_secret", *hex); !r) return r;
    }
    // A secret made just now is decoded like a stored one, so clusterSecret_ holds the raw bytes
    // in both cases. One that doesn't decode stops the start: replacing it would cut this server
    // off from those still using the old one.
    auto raw = hexDecode(*hex, kClusterSecretSize);
    if (!raw) return fail("database: the cluster secret is damaged");
    clusterSecret_ = std::move(*raw);
    return {};
  }

  Result<NodeRecord> findById(const std::string& id) {
    // Registered nodes only; the id of a waiting node fails here, which is why remove() looks
    // among the pending ones first.
    auto s = db_.prepare(std::string("SELECT ") + kNodeColumns + " FROM nodes WHERE id = ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, id);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("no node has the id " + id);
    return recordOf(*s);
  }

  // `column` is "id" or "node_key".
  Result<std::optional<NodeRecord>> findPending(const char* column, const std::string& value) {
    // SQL can't bind a column name, so it is joined into the text. Callers must pass a fixed
    // literal, never input; the value itself is bound.
    auto s = db_.prepare(std::string("SELECT ") + kPendingColumns + " FROM pending WHERE " +
                         column + " = ?");
    if (!s) return std::unexpected(s.error());
    // The bind has to match the column's stored type: `node_key` is a blob and `id` is text, and a
    // mismatch would find no row instead of failing.
    if (std::string_view(column) == "node_key") {
      s->bindBlob(1, value);
    } else {
      s->bind(1, value);
    }
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<NodeRecord>();
    return std::optional<NodeRecord>(pendingOf(*s));
  }

  Result<void> deletePending(const std::string& id) {
    auto s = db_.prepare("DELETE FROM pending WHERE id = ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, id);
    // Success means that the statement ran; an id without a row is no error.
    if (auto r = s->step(); !r) return std::unexpected(r.error());
    return {};
  }

  Result<int> dropExpired(std::int64_t expirySeconds) {
    const std::int64_t now = unixNow();
    // A row is dropped once its age reaches the expiry: created at 1000 with an expiry of 600, it
    // goes from 1600 on. One reading of the clock serves both steps, so they work from the same
    // cutoff.
    const std::int64_t cutoff = now - expirySeconds;
    // Logged before the DELETE, while the rows that name the affected nodes still exist.
    if (auto r = appendChangesOfPendingBefore(db_, cutoff, now); !r) {
      return std::unexpected(r.error());
    }
    auto s = db_.prepare("DELETE FROM pending WHERE created <= ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, cutoff);
    if (auto r = s->step(); !r) return std::unexpected(r.error());
    // SQLite reports the rows of the latest change, so no other write may come between the DELETE
    // and this.
    return db_.changes();
  }

  // The names in use that are the label or one of its candidates.
  Result<std::vector<std::string>> namesLike(const std::string& label) {
    // The range takes its lower bound in and leaves its upper bound out. Plain comparisons let
    // SQLite use the index behind the UNIQUE name, and no character of the label acts as a
    // wildcard, as it could with LIKE.
    auto s = db_.prepare("SELECT name FROM nodes WHERE name = ? OR (name >= ? AND name < ?)");
    if (!s) return std::unexpected(s.error());
    s->bind(1, label).bind(2, candidatesFrom(label)).bind(3, candidatesBefore(label));
    std::vector<std::string> names;
    for (;;) {
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return names;
      names.push_back(s->text(0));
    }
  }

  // Inside a transaction: a registered row with a unique name and an address.
  Result<NodeRecord> insertNode(const std::string& id, const NewNode& node, bool ephemeral,
                                std::vector<std::string> tags) {
    NodeRecord r;
    r.id = id;
    r.nodeKey = node.nodeKey;
    r.os = node.os;
    r.ephemeral = ephemeral;
    r.tags = std::move(tags);
    auto taken = namesLike(node.name);
    if (!taken) return std::unexpected(taken.error());
    // The free name is chosen and inserted in the same transaction, so no other process can take
    // it in between; the UNIQUE constraint on `name` backs this up.
    r.name = nameCandidate(node.name, freeCandidate(node.name, *taken));
    // Both addresses are computed from this one index, so a unique index gives a unique pair. The
    // IPv6 one also needs prefixRaw_, which init() sets only at its end.
    auto index = takeAddressIndex(db_, unixNow());
    if (!index) return std::unexpected(index.error());
    r.ipv4 = ipv4ForIndex(*index);
    r.ipv6 = ipv6ForIndex(prefixRaw_, *index);
    // `pending` is a fixed 0, because waiting nodes have their own table; the column remains from
    // the first layout.
    auto s = db_.prepare(
        "INSERT INTO nodes (id, node_key, name, os, addr_index, ipv4, ipv6, pending, created, "
        "ephemeral, tags) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?)");
    if (!s) return std::unexpected(s.error());
    s->bind(1, r.id).bindBlob(2, r.nodeKey).bind(3, r.name).bind(4, r.os);
    s->bind(5, static_cast<std::int64_t>(*index)).bind(6, r.ipv4).bind(7, r.ipv6);
    // The fixed 0 takes no parameter, so from here the numbers run one behind the column list:
    // `created` is the ninth column but parameter 8.
    s->bind(8, unixNow()).bind(9, std::int64_t{ephemeral}).bind(10, tagsText(r.tags));
    if (auto st = s->step(); !st) return std::unexpected(st.error());
    return r;
  }

  // Declared before change_, so it is destroyed after it: a change still open is rolled back while
  // the database is open.
  SqliteDb db_;
  std::optional<SqliteTx> change_;  // the one beginChange() opened
  std::string prefixRaw_;
  std::string prefixText_;
  std::string clusterSecret_;
};

// Makes the database file with mode 0600 before SQLite opens it, so that it
// and its WAL files (which take the database's mode) are the owner's alone.
Result<void> createPrivate(const std::string& path) {
  // Without O_TRUNC an existing database keeps its contents. The mode given here applies only to a
  // file that is created, so fchmod sets it for one that was there with wider permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("database " + path + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  ::close(fd);
  return {};
}

// The database of a network that exists already. Only a missing file means
// that there is no network; a file this user may not reach (its folder or
// its own mode in the way) is named as such, before SQLite's vaguer words.
Result<void> existingDatabase(const std::string& dir, const std::string& path) {
  auto denied = [&] {
    return fail("database " + path +
                ": permission denied: this user may not read and write it; run as the user of "
                "vesk-mesh-control serve (or root)");
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno before the message is built.
    int err = errno;
    // For stat this means that a folder on the path can't be searched, so the file may well exist;
    // saying "no network" would mislead.
    if (err == EACCES) return denied();
    if (err != ENOENT && err != ENOTDIR)
      return fail("database " + path + ": " + std::strerror(err));
    return fail("no network in " + dir + " (no control.db there); vesk-mesh-control serve " +
                "--listen HOST:PORT --state " + dir + " makes one");
  }
  // AT_EACCESS checks with the effective user, the one the later open runs as, where plain
  // access() would use the real one. Failures other than EACCES are left for SQLite to report.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno == EACCES) {
    return denied();
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& dir, bool create) {
  const std::string path = dir + "/control.db";
  if (!create) {
    if (auto r = existingDatabase(dir, path); !r) return std::unexpected(r.error());
  }
  if (create) {
    // A folder that exists is fine and keeps its mode. Only the last folder of the path is made; a
    // missing parent is an error.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("state folder " + dir + ": " + std::strerror(errno));
    }
    if (auto r = createPrivate(path); !r) return std::unexpected(r.error());
  }
  // Two processes opening a brand-new file at once (a server starting while
  // a short command runs) can meet SQLite's lock on turning WAL on, which
  // the busy timeout does not cover: the loser tries again.
  for (int attempt = 1;; ++attempt) {
    auto db = SqliteDb::open(path);
    if (!db) return std::unexpected(db.error());
    // The connection moves into the store, so a failed attempt closes it with the store and the
    // next turn starts on a new one.
    auto store = std::make_unique<SqliteStore>(std::move(*db));
    auto r = store->init();
    if (r) return std::unique_ptr<Store>(std::move(store));
    // Five attempts with waits of 20, 40, 60 and 80 ms between them, 200 ms in all. Only the lock
    // error is worth repeating, and it is recognised by SQLite's message text, so that text must
    // stay within the error that init() returns.
    if (attempt == 5 || r.error().message.find("database is locked") == std::string::npos) {
      return std::unexpected(r.error());
    }
    ::usleep(20'000 * attempt);
  }
}

}  // namespace control
