/*
 * Wraps one Store in another with the same interface, so that callers need not know their calls
 * are timed. Each override hands its arguments unchanged to the same method of the inner store, as
 * a lambda given to one helper; the helper runs it between two clock readings, tells the observer
 * the name and the time, and hands the result back. The wrapper keeps no results and adds no
 * locking, so its use from several threads is bound by what the inner store and the observer
 * allow.
 */
#include "control/timed_store.h"

namespace control {

namespace {

// A method added to Store needs an override here too: if pure virtual, this class stays abstract
// and timedStore stops compiling; if it has a default body, that body runs on the wrapper and
// bypasses the inner store.
class TimedStore final : public Store {
 public:
  TimedStore(std::unique_ptr<Store> inner, StoreCallObserver observer)
      : inner_(std::move(inner)), observer_(std::move(observer)) {}

 private:
  // Call's return type is deduced, so one helper serves all the Result types, including
  // Result<void>, which is an object that can be held and returned. The lambdas capture by
  // reference, which holds because the call runs before this returns.
  template <typename Call>
  auto timed(std::string_view op, Call call) {
    // The steady clock never goes back, so setting the system time during a call can't give a
    // negative or inflated duration.
    auto start = std::chrono::steady_clock::now();
    auto result = call();
    // The second reading is taken before the observer runs, so its own time isn't counted, though
    // the caller waits for it. The result isn't looked at: failed calls are reported like
    // successful ones.
    observer_(op, std::chrono::steady_clock::now() - start);
    return result;
  }

 public:
  // The names are string literals, so an observer may keep the string_view after the call.
  Result<std::string> prefix() override {
    return timed("prefix", [&] { return inner_->prefix(); });
  }
  Result<std::string> addJoinKey(const std::string& digestHex, const JoinKeyKind& kind) override {
    return timed("add-join-key", [&] { return inner_->addJoinKey(digestHex, kind); });
  }
  Result<std::vector<JoinKeyInfo>> joinKeys() override {
    return timed("join-keys", [&] { return inner_->joinKeys(); });
  }
  Result<void> revokeJoinKey(const std::string& id) override {
    return timed("revoke-join-key", [&] { return inner_->revokeJoinKey(id); });
  }
  Result<NodeRecord> registerWithJoinKey(const NewNode& node,
                                         const std::string& digestHex) override {
    // Counted as one operation: methods the inner store calls on itself don't pass through this
    // wrapper and aren't reported separately.
    return timed("register-with-join-key",
                 [&] { return inner_->registerWithJoinKey(node, digestHex); });
  }
  Result<NodeRecord> addPending(const NewNode& node, const PendingLimits& limits) override {
    return timed("add-pending", [&] { return inner_->addPending(node, limits); });
  }
  Result<int> expirePending(std::int64_t expirySeconds) override {
    return timed("expire-pending", [&] { return inner_->expirePending(expirySeconds); });
  }
  Result<NodeRecord> approve(const std::string& id) override {
    return timed("approve", [&] { return inner_->approve(id); });
  }
  Result<NodeRecord> remove(const std::string& id) override {
    return timed("remove", [&] { return inner_->remove(id); });
  }
  Result<void> setAddressQuarantine(std::int64_t seconds) override {
    return timed("set-address-quarantine", [&] { return inner_->setAddressQuarantine(seconds); });
  }
  Result<std::optional<NodeRecord>> findByKey(const std::string& nodeKey) override {
    return timed("find-by-key", [&] { return inner_->findByKey(nodeKey); });
  }
  Result<std::vector<NodeRecord>> nodes() override {
    return timed("nodes", [&] { return inner_->nodes(); });
  }
  Result<std::string> setting(const std::string& key) override {
    return timed("setting", [&] { return inner_->setting(key); });
  }
  Result<void> setSetting(const std::string& key, const std::string& value) override {
    return timed("set-setting", [&] { return inner_->setSetting(key, value); });
  }
  Result<std::uint64_t> changeMark() override {
    return timed("change-mark", [&] { return inner_->changeMark(); });
  }
  Result<void> renewLease(const ServerInfo& self, std::int64_t seconds) override {
    return timed("renew-lease", [&] { return inner_->renewLease(self, seconds); });
  }
  Result<std::vector<std::string>> expireServers() override {
    return timed("expire-servers", [&] { return inner_->expireServers(); });
  }
  Result<void> dropServer(const std::string& serverId) override {
    return timed("drop-server", [&] { return inner_->dropServer(serverId); });
  }
  // The span is passed on without a copy, so the caller's updates must stay in place until this
  // returns.
  Result<void> applySessions(const std::string& serverId,
                             std::span<const SessionUpdate> updates) override {
    return timed("apply-sessions", [&] { return inner_->applySessions(serverId, updates); });
  }
  Result<std::vector<NodeState>> nodeStates() override {
    return timed("node-states", [&] { return inner_->nodeStates(); });
  }
  Result<std::int64_t> lastChange() override {
    return timed("last-change", [&] { return inner_->lastChange(); });
  }
  Result<ChangeBatch> changesSince(std::int64_t seq, std::size_t max) override {
    return timed("changes-since", [&] { return inner_->changesSince(seq, max); });
  }
  Result<void> pruneChanges(std::int64_t olderThanSeconds) override {
    return timed("prune-changes", [&] { return inner_->pruneChanges(olderThanSeconds); });
  }
  Result<void> setRelayHolder(const std::string& nodeKey, const std::string& serverId) override {
    return timed("set-relay-holder", [&] { return inner_->setRelayHolder(nodeKey, serverId); });
  }
  Result<void> clearRelayHolder(const std::string& nodeKey, const std::string& serverId) override {
    return timed("clear-relay-holder", [&] { return inner_->clearRelayHolder(nodeKey, serverId); });
  }
  Result<std::optional<ServerInfo>> relayHolder(const std::string& nodeKey) override {
    return timed("relay-holder", [&] { return inner_->relayHolder(nodeKey); });
  }
  Result<std::string> clusterSecret() override {
    return timed("cluster-secret", [&] { return inner_->clusterSecret(); });
  }
  // Times only the opening. The feed returned is the inner store's own, so later calls on it
  // aren't reported.
  Result<std::unique_ptr<ChangeFeed>> openChangeFeed() override {
    return timed("open-change-feed", [&] { return inner_->openChangeFeed(); });
  }

 private:
  // Owned, and dereferenced without a check: must not be null.
  std::unique_ptr<Store> inner_;
  // Must hold a callable, since calling an empty std::function throws, here after the store's work
  // is already done.
  StoreCallObserver observer_;
};

}  // namespace

std::unique_ptr<Store> timedStore(std::unique_ptr<Store> inner, StoreCallObserver observer) {
  return std::make_unique<TimedStore>(std::move(inner), std::move(observer));
}

}  // namespace control
