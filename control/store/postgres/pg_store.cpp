// The store in a PostgreSQL database, for one or several servers of one
// network. Behaves as the SQLite store does (the same ids, names, addresses,
// refusals and texts); besides, concurrent writers through other connections
// are expected: a one-use key's row is locked while it is used, the address
// counter while an index is taken, and a name that another registration took
// meanwhile meets its unique index and moves on to the next suffix.
#include <algorithm>
#include <functional>
#include <optional>

#include "control/base/crypto.h"
#include "control/base/timestamp.h"
#include "control/store/assign.h"
#include "control/store/postgres/pg_addresses.h"
#include "control/store/postgres/pg_admin.h"
#include "control/store/postgres/pg_change_feed.h"
#include "control/store/postgres/pg_changes.h"
#include "control/store/postgres/pg_conn.h"
#include "control/store/postgres/pg_issuers.h"
#include "control/store/postgres/pg_join_keys.h"
#include "control/store/postgres/pg_key_expiry.h"
#include "control/store/postgres/pg_key_rotation.h"
#include "control/store/postgres/pg_node_rows.h"
#include "control/store/postgres/pg_schema.h"
#include "control/store/postgres/pg_sessions.h"
#include "control/store/row_id.h"
#include "control/store/store.h"
#include "control/store/tags_column.h"
#include "meshproto/access_policy.h"

namespace control {

namespace {

// Shared by the early lookups and by the insert that meets the unique index, so a caller gets the
// same refusal whichever of them finds the key.
constexpr const char* kAlreadyRegistered = "node key already registered";

// Most of the SQL lives in the pg_ functions; this class gives them the connection, the clock and
// the transaction. A method that changes nodes does its work, appends the changed nodes to the
// change log and commits last, so that other servers hear of a change together with its rows.
// Error paths return before the commit.
class PostgresStore final : public Store {
 public:
  PostgresStore(std::string url, PgConn conn, PgNetwork network)
      : url_(std::move(url)), conn_(std::move(conn)), network_(std::move(network)) {}

  Result<std::string> prefix() override { return network_.prefixText; }

  Result<std::string> addJoinKey(const std::string& digestHex, const JoinKeyKind& kind) override {
    return pgInsertJoinKey(conn_, digestHex, kind, unixNow());
  }

  Result<std::vector<JoinKeyInfo>> joinKeys() override { return pgListJoinKeys(conn_); }

  Result<void> revokeJoinKey(const std::string& id) override {
    return pgMarkJoinKeyRevoked(conn_, id, unixNow());
  }

  Result<NodeRecord> registerWithJoinKey(const NewNode& node,
                                         const std::string& digestHex) override {
    // Runs inside registerUsing's transaction, so the use of the key and the node it admits are
    // committed together. The node's id goes along with the use, and the key decides whether the
    // node is ephemeral and which tags it has.
    return registerUsing(node, [&](const std::string& id) -> Result<Admission> {
      auto kind = pgUseJoinKey(conn_, digestHex, id, unixNow());
      if (!kind) return std::unexpected(kind.error());
      return Admission{kind->ephemeral, kind->tags};
    });
  }

  Result<void> addIssuer(const IssuerRule& rule) override {
    return pgInsertIssuer(conn_, rule, unixNow());
  }

  Result<std::vector<IssuerRule>> issuers() override { return pgListIssuers(conn_); }

  Result<void> removeIssuer(const std::string& name) override {
    return pgDeleteIssuer(conn_, name);
  }

  Result<NodeRecord> registerWithIdToken(const NewNode& node, const TokenGrant& grant) override {
    // The node's id is not needed here: the use is recorded under the grant's useKey, and an error
    // from that stops the registration before a row is inserted. The tags and the ephemeral flag
    // come from the grant, not from the node's request.
    return registerUsing(node, [&](const std::string&) -> Result<Admission> {
      if (auto r = pgRecordTokenUse(conn_, grant.useKey, grant.usableUntil, unixNow()); !r) {
        return std::unexpected(r.error());
      }
      return Admission{grant.ephemeral, grant.tags};
    });
  }

  Result<bool> countJoinKeyUse(const std::string& digestHex, const std::string& nodeId) override {
    return pgCountKnownNodeUse(conn_, digestHex, nodeId, unixNow());
  }

  Result<NodeRecord> addPending(const NewNode& node, const PendingLimits& limits) override {
    auto tx = PgTx::begin(conn_);
    if (!tx) return std::unexpected(tx.error());
    // Expired rows go first, so that they neither count against the limit below nor are found as
    // this key's existing record. A node whose wait has expired therefore gets a new row with a
    // new id.
    auto expired = dropExpired(limits.expirySeconds);
    if (!expired) return std::unexpected(expired.error());
    auto existing = findByKey(node.nodeKey);
    if (!existing) return std::unexpected(existing.error());
    // Asking again is harmless: a node that already waits gets its stored record back, with the id
    // it had, even when the limit is reached. Only a registered key is refused.
    if (*existing) {
      if (!(*existing)->pending) return refusal(kAlreadyRegistered);
      return **existing;
    }
    auto count = conn_.exec("SELECT count(*) FROM pending");
    if (!count) return std::unexpected(count.error());
    // The limit is the number of rows allowed to wait: with a max of 100, the node that finds 99
    // rows is added and the one that finds 100 is refused. A max of 0 refuses every new node.
    if (static_cast<std::uint64_t>(count->integer(0, 0)) >= limits.max) {
      return refusal("too many nodes wait for approval; try again later");
    }
    auto rowId = newRowId();
    if (!rowId) return std::unexpected(rowId.error());
    NodeRecord r;
    r.id = std::move(*rowId);
    // The name is kept as asked for, with no check against other nodes; insertNode makes it unique
    // when the node is approved.
    r.name = node.name;
    r.nodeKey = node.nodeKey;
    r.os = node.os;
    r.pending = true;
    auto added = conn_.exec(
        "INSERT INTO pending (id, node_key, name, os, created) VALUES ($1, $2, $3, $4, $5) "
        "ON CONFLICT (node_key) DO NOTHING",
        {r.id, PgParam::raw(r.nodeKey), r.name, r.os, unixNow()});
    if (!added) return std::unexpected(added.error());
    // The lookup above found no row, yet the insert met one with this key. DO NOTHING turns that
    // into a count of 0 instead of an error, which leaves the transaction usable for the second
    // lookup.
    if (added->changed() == 0) {
      // Another connection recorded this node key meanwhile: give its row.
      auto theirs = findByKey(node.nodeKey);
      if (!theirs) return std::unexpected(theirs.error());
      if (!*theirs || !(*theirs)->pending) return refusal(kAlreadyRegistered);
      return **theirs;
    }
    if (auto c = pgAppendChanges(conn_, {{r.id, r.nodeKey}}); !c) {
      return std::unexpected(c.error());
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return r;
  }

  Result<int> expirePending(std::int64_t expirySeconds) override {
    auto tx = PgTx::begin(conn_);
    if (!tx) return std::unexpected(tx.error());
    auto n = dropExpired(expirySeconds);
    if (!n) return n;
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return n;
  }

  Result<NodeRecord> approve(const std::string& id) override {
    auto tx = PgTx::begin(conn_);
    if (!tx) return std::unexpected(tx.error());
    // Deleting and reading in one statement means that of two approvals of the same id only one
    // gets the row; the other finds none and fails.
    auto gone = conn_.exec(
        std::string("DELETE FROM pending WHERE id = $1 RETURNING ") + kPgPendingColumns, {id});
    if (!gone) return std::unexpected(gone.error());
    if (gone->rows() == 0) return fail("no pending node has the id " + id);
    NodeRecord p = pgPendingOf(*gone, 0);
    // The node keeps its pending id, so the id an administrator approved stays valid. It is
    // registered as not ephemeral and without tags, and its name may gain a suffix if a registered
    // node has it already.
    auto added = insertNode(id, NewNode{p.nodeKey, p.name, p.os}, false, {});
    if (!added) return added;
    if (auto r = pgAppendChanges(conn_, {{id, p.nodeKey}}); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return added;
  }

  Result<NodeRecord> remove(const std::string& id) override {
    auto tx = PgTx::begin(conn_);
    if (!tx) return std::unexpected(tx.error());
    // An id may belong to a waiting or to a registered node, so the pending table is tried first.
    // A pending row needs no address, session or relay cleanup, and its removal is logged and
    // committed right here.
    auto pending = conn_.exec(
        std::string("DELETE FROM pending WHERE id = $1 RETURNING ") + kPgPendingColumns, {id});
    if (!pending) return std::unexpected(pending.error());
    if (pending->rows() > 0) {
      NodeRecord p = pgPendingOf(*pending, 0);
      if (auto r = pgAppendChanges(conn_, {{id, p.nodeKey}}); !r) {
        return std::unexpected(r.error());
      }
      if (auto r = tx->commit(); !r) return std::unexpected(r.error());
      return p;
    }
    // The lock conflicts with the one kOnline takes on the node's row. A session written just
    // before is there to be deleted below, and one that comes later has to wait and then finds no
    // node to join.
    auto record = conn_.exec(
        std::string("SELECT ") + kPgNodeColumns + " FROM nodes WHERE id = $1 FOR UPDATE", {id});
    if (!record) return std::unexpected(record.error());
    if (record->rows() == 0) return fail("no node has the id " + id);
    NodeRecord n = pgRecordOf(*record, 0);
    // Done while the node's row is still there, as only the id is passed. The release and the
    // delete share the transaction, so the address is not given up for a node that stays.
    if (auto r = pgReleaseAddressOf(conn_, id, unixNow()); !r) return std::unexpected(r.error());
    if (auto r = conn_.exec("DELETE FROM nodes WHERE id = $1", {id}); !r) {
      return std::unexpected(r.error());
    }
    // Sessions are found by node key, not by id, so this uses the record read before the row was
    // deleted.
    if (auto r = pgDeleteSessionsOfNode(conn_, n.nodeKey); !r) return std::unexpected(r.error());
    if (auto r = pgAppendChanges(conn_, {{id, n.nodeKey}}); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return n;
  }

  Result<void> setAddressQuarantine(std::int64_t seconds) override {
    // Stored as decimal text among the other settings; 3600 seconds becomes the text 3600.
    return setSetting("address_quarantine", std::to_string(seconds));
  }

  Result<NodeRecord> editTags(const std::string& id, const std::vector<std::string>& add,
                              const std::vector<std::string>& remove) override {
    auto tx = PgTx::begin(conn_);
    if (!tx) return std::unexpected(tx.error());
    // The lock is held from the read to the update. Without it, two edits that each add one tag
    // could both start from the same old list, and the second write would lose the first one's
    // tag.
    auto row = conn_.exec(
        std::string("SELECT ") + kPgNodeColumns + " FROM nodes WHERE id = $1 FOR UPDATE", {id});
    if (!row) return std::unexpected(row.error());
    if (row->rows() == 0) return fail("no node has the id " + id);
    NodeRecord record = pgRecordOf(*row, 0);
    record.tags = editedTags(std::move(record.tags), add, remove);
    // The check is on the whole resulting list, not just on the added tags, and comes before the
    // update, so a list that fails is never written.
    if (auto r = meshproto::checkTags(record.tags); !r) return std::unexpected(r.error());
    if (auto r =
            conn_.exec("UPDATE nodes SET tags = $1 WHERE id = $2", {tagsText(record.tags), id});
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = pgAppendChanges(conn_, {{id, record.nodeKey}}); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return record;
  }

  Result<StoredPolicy> policy() override {
    auto r = conn_.exec("SELECT version, document FROM access_policy WHERE id = 1");
    if (!r) return std::unexpected(r.error());
    // No policy has been set yet: this is a default StoredPolicy, not an error.
    if (r->rows() == 0) return StoredPolicy{};
    return StoredPolicy{r->integer(0, 0), r->text(0, 1)};
  }

  Result<std::int64_t> setPolicy(const std::string& document) override {
    auto tx = PgTx::begin(conn_);
    if (!tx) return std::unexpected(tx.error());
    // The table holds a single row, id 1. The first policy gets version 1, and each later one adds
    // 1 to the stored version, even if the document is the same. The database does the counting,
    // so two writers at once cannot get the same version.
    auto r = conn_.exec(
        "INSERT INTO access_policy (id, version, document) VALUES (1, 1, $1) "
        "ON CONFLICT (id) DO UPDATE SET version = access_policy.version + 1, "
        "document = excluded.document RETURNING version",
        {document});
    if (!r) return std::unexpected(r.error());
    const std::int64_t version = r->integer(0, 0);
    // A policy belongs to no node, so its log entry carries a fixed id and an empty key.
    if (auto c = pgAppendChanges(conn_, {{kPolicyChangeId, ""}}); !c) {
      return std::unexpected(c.error());
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return version;
  }

  Result<std::optional<NodeRecord>> findByKey(const std::string& nodeKey) override {
    return pgFindNode(conn_, "node_key", PgParam::raw(nodeKey));
  }

  Result<std::vector<NodeRecord>> nodes() override {
    // Repeatable read gives all the statements in pgReadNodes the same snapshot, so a change
    // committed between two of them cannot show up in half of the answer.
    auto tx = PgTx::begin(conn_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    if (!tx) return std::unexpected(tx.error());
    auto all = pgReadNodes(conn_);
    if (!all) return all;
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return all;
  }

  Result<std::string> setting(const std::string& key) override { return pgSetting(conn_, key); }

  Result<void> setSetting(const std::string& key, const std::string& value) override {
    return pgSetSetting(conn_, key, value);
  }

  // Other writers are heard through the change feed; the log's head moves
  // with every change.
  Result<std::uint64_t> changeMark() override {
    auto last = lastChange();
    if (!last) return std::unexpected(last.error());
    return static_cast<std::uint64_t>(*last);
  }

  Result<void> renewLease(const ServerInfo& self, std::int64_t seconds) override {
    return pgWriteLease(conn_, self, seconds);
  }

  Result<std::vector<std::string>> expireServers() override {
    auto tx = PgTx::begin(conn_);
    if (!tx) return std::unexpected(tx.error());
    // The lapsed rows stay locked while their sessions are deleted. A server that renews meanwhile
    // waits for the commit, and its upsert then inserts a fresh row.
    auto gone = pgLapsedServers(conn_);
    if (!gone) return gone;
    std::vector<PgChangedNode> offline;
    for (const std::string& id : *gone) {
      auto nodes = pgDeleteServer(conn_, id);
      if (!nodes) return std::unexpected(nodes.error());
      offline.insert(offline.end(), nodes->begin(), nodes->end());
    }
    // The nodes of all the lapsed servers are logged at once, in the transaction that ended their
    // sessions. The ids returned are those of the servers, not of the nodes.
    if (auto r = pgAppendChanges(conn_, offline); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return gone;
  }

  Result<void> dropServer(const std::string& serverId) override {
    auto tx = PgTx::begin(conn_);
    if (!tx) return std::unexpected(tx.error());
    // Unlike expireServers, this does not look at the lease: the server goes at once, as when it
    // stops in an orderly way. A server that has no row is not an error in pgDeleteServer.
    auto offline = pgDeleteServer(conn_, serverId);
    if (!offline) return std::unexpected(offline.error());
    if (auto r = pgAppendChanges(conn_, *offline); !r) return r;
    return tx->commit();
  }

  Result<void> applySessions(const std::string& serverId,
                             std::span<const SessionUpdate> updates) override {
    // An empty batch returns without opening a transaction.
    if (updates.empty()) return {};
    auto tx = PgTx::begin(conn_);
    if (!tx) return std::unexpected(tx.error());
    auto changed = pgWriteSessions(conn_, serverId, updates);
    if (!changed) return std::unexpected(changed.error());
    // Only nodes whose session really changed are logged. An update that repeats the stored server
    // and endpoints touches no row and so adds no entry for its node.
    if (auto r = pgAppendChanges(conn_, *changed); !r) return r;
    return tx->commit();
  }

  Result<std::map<std::string, std::int64_t>> lastSeen() override { return pgReadLastSeen(conn_); }
  Result<std::map<std::string, std::int64_t>> keyExpiries() override {
    return pgReadKeyExpiries(conn_);
  }
  Result<std::int64_t> keyExpiry(const std::string& nodeKey) override {
    return pgReadKeyExpiry(conn_, nodeKey);
  }
  Result<void> setKeyExpiry(const std::string& nodeKey, std::int64_t expiresAt) override {
    return pgWriteKeyExpiry(conn_, nodeKey, expiresAt);
  }
  Result<NodeRecord> rotateKey(const std::string& oldKey, const std::string& newKey,
                               std::int64_t expiresAt) override {
    auto tx = PgTx::begin(conn_);
    if (!tx) return std::unexpected(tx.error());
    auto moved = pgMoveNodeKey(conn_, oldKey, newKey, expiresAt, unixNow());
    if (!moved) return std::unexpected(moved.error());
    // Read back by id, since the key has just changed, and inside the same transaction, so the
    // record shows the new key before others can see it.
    auto record =
        conn_.exec(std::string("SELECT ") + kPgNodeColumns + " FROM nodes WHERE id = $1", {*moved});
    if (!record) return std::unexpected(record.error());
    if (record->rows() == 0) return fail("the node's row went missing");
    NodeRecord n = pgRecordOf(*record, 0);
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return n;
  }
  Result<bool> keyReplaced(const std::string& nodeKey) override {
    return pgReadKeyReplaced(conn_, nodeKey);
  }

  Result<std::vector<NodeState>> nodeStates() override {
    // One snapshot for the whole read, as in nodes(), so that the parts of a node's state fit
    // together.
    auto tx = PgTx::begin(conn_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    if (!tx) return std::unexpected(tx.error());
    auto states = pgReadNodeStates(conn_);
    if (!states) return states;
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return states;
  }

  Result<std::int64_t> lastChange() override { return pgLastChange(conn_); }

  Result<ChangeBatch> changesSince(std::int64_t seq, std::size_t max) override {
    return pgChangesSince(conn_, seq, max);
  }

  Result<void> pruneChanges(std::int64_t olderThanSeconds) override {
    return pgPruneChanges(conn_, olderThanSeconds);
  }

  Result<void> setRelayHolder(const std::string& nodeKey, const std::string& serverId) override {
    return pgWriteRelayHolder(conn_, nodeKey, serverId);
  }

  Result<void> clearRelayHolder(const std::string& nodeKey, const std::string& serverId) override {
    return pgDeleteRelayHolder(conn_, nodeKey, serverId);
  }

  Result<std::optional<ServerInfo>> relayHolder(const std::string& nodeKey) override {
    return pgReadRelayHolder(conn_, nodeKey);
  }

  Result<std::string> clusterSecret() override { return network_.clusterSecret; }

  // The feed is opened from the URL and is not handed conn_, which stays with this store's own
  // statements.
  Result<std::unique_ptr<ChangeFeed>> openChangeFeed() override { return openPgChangeFeed(url_); }

  Result<void> addAdminToken(const AdminToken& token, const std::string& digestHex) override {
    return pgInsertAdminToken(conn_, token, digestHex);
  }
  Result<std::vector<AdminToken>> adminTokens() override { return pgListAdminTokens(conn_); }
  Result<void> revokeAdminToken(const std::string& name) override {
    return pgDeleteAdminToken(conn_, name);
  }
  Result<std::optional<AdminToken>> adminTokenByDigest(const std::string& digestHex) override {
    return pgFindAdminToken(conn_, digestHex);
  }
  Result<void> beginChange() override {
    // One change at a time: there is a single slot for the open transaction, and replacing it
    // would drop the work of the first.
    if (change_) return fail("a change is open already");
    auto tx = PgTx::begin(conn_);
    if (!tx) return std::unexpected(tx.error());
    // Moved into the member so that the transaction outlives this call and spans the caller's next
    // ones, until commitChange or abandonChange.
    change_.emplace(std::move(*tx));
    return {};
  }
  Result<void> commitChange() override {
    if (!change_) return fail("no change is open");
    auto r = change_->commit();
    // The slot is emptied even when the commit failed, so the next beginChange is not refused on
    // account of a dead transaction.
    change_.reset();
    return r;
  }
  // Drops the transaction without committing it; with no change open this does nothing, so it can
  // be called on any way out.
  void abandonChange() override { change_.reset(); }
  Result<void> appendAudit(const AuditEntry& entry) override { return pgInsertAudit(conn_, entry); }
  Result<std::vector<AuditEntry>> auditSince(std::int64_t since) override {
    return pgReadAuditSince(conn_, since);
  }
  Result<std::vector<ServerLease>> serverLeases() override { return pgReadServerLeases(conn_); }
  Result<std::map<std::string, std::int64_t>> pendingSince() override {
    return pgReadPendingSince(conn_);
  }

 private:
  // Inside a transaction: drops pending rows older than the expiry, logging
  // each as removed; gives how many went.
  Result<int> dropExpired(std::int64_t expirySeconds) {
    // A row goes once its age reaches the expiry: with 3600 seconds and a clock at 10000, rows
    // created at 6400 or before are dropped and one created at 6401 stays.
    auto gone = conn_.exec("DELETE FROM pending WHERE created <= $1 RETURNING id, node_key, seq",
                           {unixNow() - expirySeconds});
    if (!gone) return std::unexpected(gone.error());
    std::vector<std::pair<std::int64_t, PgChangedNode>> rows;
    for (int i = 0; i < gone->rows(); ++i) {
      rows.push_back({gone->integer(i, 2), {gone->text(i, 0), gone->bytes(i, 1)}});
    }
    // DELETE returns its rows in no set order. The pairs compare by seq first, so the removals are
    // logged in the order in which the nodes were added.
    std::sort(rows.begin(), rows.end());
    std::vector<PgChangedNode> changed;
    for (auto& [seq, node] : rows) changed.push_back(std::move(node));
    if (auto r = pgAppendChanges(conn_, changed); !r) return std::unexpected(r.error());
    return gone->rows();
  }

  // In one transaction: registers the node (taking over a pending record of
  // its key) once `use` allowed it; `use` gets the node's id and says how
  // the node is registered.
  Result<NodeRecord> registerUsing(
      const NewNode& node, const std::function<Result<Admission>(const std::string&)>& use) {
    auto tx = PgTx::begin(conn_);
    if (!tx) return std::unexpected(tx.error());
    // A registered key is refused before `use` runs, so such an attempt does not use up a join key
    // or a token.
    auto existing = findByKey(node.nodeKey);
    if (!existing) return std::unexpected(existing.error());
    if (*existing && !(*existing)->pending) return refusal(kAlreadyRegistered);
    std::string id;
    if (*existing) {
      // The pending row's id carries over, so a node that waited and then came with a key keeps
      // the id it was given. The row itself has to go, or the node would be both waiting and
      // registered.
      id = (*existing)->id;
      if (auto r = conn_.exec("DELETE FROM pending WHERE id = $1", {id}); !r) {
        return std::unexpected(r.error());
      }
    } else {
      auto rowId = newRowId();
      if (!rowId) return std::unexpected(rowId.error());
      id = std::move(*rowId);
    }
    // Stands between the choice of the id and the insert because it needs the one and decides the
    // other: it takes the id and gives the ephemeral flag and the tags. An error here returns
    // before the commit, so a pending row deleted above is not lost.
    auto admission = use(id);
    if (!admission) return std::unexpected(admission.error());
    auto added = insertNode(id, node, admission->ephemeral, admission->tags);
    if (!added) return added;
    if (auto r = pgAppendChanges(conn_, {{id, node.nodeKey}}); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return added;
  }

  // Inside a transaction: a registered row with a unique name and an
  // address. A name another connection took after the check meets the
  // unique index; the insert is then tried again with the next candidate.
  Result<NodeRecord> insertNode(const std::string& id, const NewNode& node, bool ephemeral,
                                std::vector<std::string> tags) {
    NodeRecord r;
    r.id = id;
    r.nodeKey = node.nodeKey;
    r.os = node.os;
    r.ephemeral = ephemeral;
    r.tags = std::move(tags);
    // The number of the candidate name to try. pickName and the retry loop share it, so a search
    // goes on from where the last one stopped.
    int n = 1;
    auto pickName = [&]() -> Result<void> {
      // Fetches the name itself and the names in the range that its suffixed forms fall into,
      // instead of every name in the table. The "C" collation compares bytes, so the range means
      // the same whatever language the database sorts by.
      auto taken = conn_.exec(
          "SELECT name FROM nodes WHERE name = $1 "
          "OR (name COLLATE \"C\" >= $2 AND name COLLATE \"C\" < $3)",
          {node.name, candidatesFrom(node.name), candidatesBefore(node.name)});
      if (!taken) return std::unexpected(taken.error());
      std::vector<std::string> names;
      names.reserve(static_cast<std::size_t>(taken->rows()));
      for (int i = 0; i < taken->rows(); ++i) names.push_back(taken->text(i, 0));
      // Searches from n on and stores the result back, so that n and r.name stay in step.
      n = freeCandidate(node.name, names, n);
      r.name = nameCandidate(node.name, n);
      return {};
    };
    if (auto p = pickName(); !p) return std::unexpected(p.error());
    // Taken once, before the loop: a retry for the name keeps the same index. Both addresses come
    // from this one index, the IPv6 one with the network's prefix added.
    auto index = pgTakeAddressIndex(conn_, unixNow());
    if (!index) return std::unexpected(index.error());
    r.ipv4 = ipv4ForIndex(*index);
    r.ipv6 = ipv6ForIndex(network_.prefixRaw, *index);
    for (;;) {
      // Only a clash on the name is turned into "no row inserted". In PostgreSQL a raised
      // violation aborts the transaction, and no further name could be tried in it. A clash on any
      // other constraint still comes back as an error.
      auto inserted = conn_.tryExec(
          "INSERT INTO nodes (id, node_key, name, os, addr_index, ipv4, ipv6, ephemeral, created, "
          "tags) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
          "ON CONFLICT ON CONSTRAINT nodes_name_unique DO NOTHING",
          {r.id, PgParam::raw(r.nodeKey), r.name, r.os, std::int64_t{*index}, r.ipv4, r.ipv6,
           ephemeral ? "true" : "false", unixNow(), tagsText(r.tags)});
      if (!inserted) {
        const PgFailure& f = inserted.error();
        // Another connection registered this key after the lookup. That is a refusal like the
        // early one; other failures, a clash on another constraint among them, are passed on as
        // errors.
        if (f.sqlState == kPgUniqueViolation && f.constraint == "nodes_key_unique") {
          return refusal(kAlreadyRegistered);
        }
        return std::unexpected(f.error);
      }
      // A count of 0 means the name was taken after pickName looked. If candidate 1 was lost this
      // way, the next round reads the names again and searches from 2.
      if (inserted->changed() == 1) break;
      ++n;  // the name's unique index held another row by now
      if (auto p = pickName(); !p) return std::unexpected(p.error());
    }
    return r;
  }

  // Kept after the connection is made because openChangeFeed needs it again.
  std::string url_;
  PgConn conn_;
  // Declared after conn_, and members are destroyed in reverse order, so a change still open goes
  // before the connection it runs on.
  std::optional<PgTx> change_;  // the one beginChange() opened
  PgNetwork network_;
};

}  // namespace

// The URL is checked before any connection is tried, and the network is read before the store is
// built, so a store that exists has its prefix and cluster secret. The connection used for the
// tables is then moved into the store, not opened a second time.
Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url, bool create) {
  if (!isPostgresUrl(url)) {
    return fail("a store URL starts with postgres:// or postgresql://");
  }
  auto conn = PgConn::connect(url);
  if (!conn) return std::unexpected(conn.error());
  auto network = openPgNetwork(*conn, create);
  if (!network) return std::unexpected(network.error());
  return std::unique_ptr<Store>(
      std::make_unique<PostgresStore>(url, std::move(*conn), std::move(*network)));
}

}  // namespace control
