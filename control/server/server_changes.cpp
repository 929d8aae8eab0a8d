// What other writers of the store changed: the other servers' sessions, the
// short commands' approvals and removals, registrations through any server.
// The store's change feed (or, when it cannot push, a poll once a second and
// the poke socket) says when to read the change log; what it gives goes into
// the directory, and the connections here follow it.
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "control/base/log.h"
#include "control/base/timestamp.h"
#include "control/server/server.h"

namespace control {

// Everything at once: the newest change first, so that what comes after it
// is read again from the log.
struct ControlServer::Snapshot {
  std::int64_t seq = 0;
  std::vector<NodeState> states;
  std::set<std::string> pendingKeys;
  std::map<std::string, std::int64_t> lastSeen;  // by node key: when it went offline
  std::map<std::string, std::int64_t> keyExpiries;
  StoredPolicy policy;
};

// A read of the change log, with the policy when a new one came.
struct ControlServer::ChangeRead {
  ChangeBatch batch;
  std::optional<StoredPolicy> policy;
};

Result<ControlServer::Snapshot> ControlServer::readSnapshot(Store& store) {
  Snapshot s;
  auto seq = store.lastChange();
  if (!seq) return std::unexpected(seq.error());
  s.seq = *seq;
  auto policy = store.policy();
  if (!policy) return std::unexpected(policy.error());
  s.policy = std::move(*policy);
  auto states = store.nodeStates();
  if (!states) return std::unexpected(states.error());
  s.states = std::move(*states);
  auto seen = store.lastSeen();
  if (!seen) return std::unexpected(seen.error());
  s.lastSeen = std::move(*seen);
  auto expiries = store.keyExpiries();
  if (!expiries) return std::unexpected(expiries.error());
  s.keyExpiries = std::move(*expiries);
  auto nodes = store.nodes();
  if (!nodes) return std::unexpected(nodes.error());
  for (const NodeRecord& r : *nodes) {
    if (r.pending) s.pendingKeys.insert(r.nodeKey);
  }
  return s;
}

namespace {

bool sameRecord(const NodeRecord& a, const NodeRecord& b) {
  return a.id == b.id && a.name == b.name && a.nodeKey == b.nodeKey && a.os == b.os &&
         a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6 && a.pending == b.pending &&
         a.ephemeral == b.ephemeral && a.tags == b.tags;
}

}  // namespace

Result<void> ControlServer::loadInitial() {
  ServerInfo self{serverId_, options_.relayAddress};
  auto loaded = workers_->callNow<Snapshot>(
      "load",
      [quarantine = options_.addressQuarantine.count(), self,
       lease = options_.leaseFor.count()](Store& store) -> Result<Snapshot> {
        if (auto r = store.setAddressQuarantine(quarantine); !r) return std::unexpected(r.error());
        if (auto r = store.renewLease(self, lease); !r) return std::unexpected(r.error());
        return readSnapshot(store);
      });
  if (!loaded) return std::unexpected(loaded.error());
  lastLease_ = Clock::now();
  lastSeq_ = loaded->seq;
  applySnapshot(*loaded, 0, ++snapshotReads_);
  if (loaded->policy.version == 0) {
    logLine(
        "the network has no access policy: every node may reach every port of every other node "
        "(vesk-mesh-control policy set FILE puts one in force)");
  }
  auto feed = workers_->callNow<std::unique_ptr<ChangeFeed>>(
      "open-feed", [](Store& store) { return store.openChangeFeed(); });
  if (!feed) return fail("the store's change feed", feed.error());
  if (auto r = watchFeed(std::move(*feed)); !r) return r;
  changesWanted_ = true;  // what came between the load and the feed
  return {};
}

Result<void> ControlServer::watchFeed(std::unique_ptr<ChangeFeed> feed) {
  feed_ = std::move(feed);
  if (feed_->fd() < 0) return {};
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kFeedId;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, feed_->fd(), &ev) != 0) {
    feed_.reset();
    return fail(std::string("epoll: ") + std::strerror(errno));
  }
  return {};
}

bool ControlServer::feedPushes() const {
  return feed_ != nullptr && feed_->fd() >= 0;
}

void ControlServer::feedReadable() {
  if (!feed_) return;
  if (auto r = feed_->drain(); !r) {
    logLine("the store's change feed was lost: " + r.error().message + "; opening it again");
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, feed_->fd(), nullptr);
    feed_.reset();
    feedRetryAt_ = Clock::now() + feedRetry_;
    return;
  }
  changesWanted_ = true;
}

// A lost feed is opened again, waiting longer after each failure; once it is
// back, the change log tells what it missed.
void ControlServer::openFeed(Clock::time_point now) {
  if (feed_ || feedOpening_ || now < feedRetryAt_) return;
  feedOpening_ = true;
  workers_->call<std::unique_ptr<ChangeFeed>>(
      "open-feed", [](Store& store) { return store.openChangeFeed(); },
      [this](Result<std::unique_ptr<ChangeFeed>> feed) {
        feedOpening_ = false;
        Result<void> watched = feed ? watchFeed(std::move(*feed)) : std::unexpected(feed.error());
        if (!watched) {
          feedRetry_ = std::min<std::chrono::milliseconds>(feedRetry_ * 2, kFeedRetryMost);
          feedRetryAt_ = Clock::now() + feedRetry_;
          logLine("opening the store's change feed: " + watched.error().message);
          return;
        }
        logLine("the store's change feed is back; catching up from the change log");
        feedRetry_ = kFeedRetryFirst;
        changesWanted_ = true;
      });
}

// One read of the store at a time; a wish that comes meanwhile waits for it.
void ControlServer::readChanges() {
  if (changesReading_ || Clock::now() < changesRetryAt_) return;
  changesReading_ = true;
  bool full = reloadWanted_;
  reloadWanted_ = false;
  changesWanted_ = false;
  // Sessions committed before the read: the read shows them (or newer).
  std::uint64_t sessionsDone = sessionBatchesDone_;
  if (full) {
    std::uint64_t read = ++snapshotReads_;
    workers_->call<Snapshot>("reload", readSnapshot,
                             [this, sessionsDone, read](Result<Snapshot> s) {
                               changesReading_ = false;
                               if (!s) {
                                 logLine("reading the store: " + s.error().message);
                                 reloadWanted_ = true;
                                 changesRetryAt_ = Clock::now() + kStoreRetry;
                                 return;
                               }
                               lastSeq_ = s->seq;
                               applySnapshot(*s, sessionsDone, read);
                             });
    return;
  }
  workers_->call<ChangeRead>(
      "changes",
      [seq = lastSeq_](Store& store) -> Result<ChangeRead> {
        auto last = store.lastChange();
        if (!last) return std::unexpected(last.error());
        if (*last == seq) return ChangeRead{ChangeBatch{seq, false, {}}, std::nullopt};
        if (*last < seq) return ChangeRead{ChangeBatch{*last, true, {}}, std::nullopt};
        auto batch = store.changesSince(seq, kMaxChanges);
        if (!batch) return std::unexpected(batch.error());
        ChangeRead read{std::move(*batch), std::nullopt};
        if (read.batch.policyChanged) {
          auto policy = store.policy();
          if (!policy) return std::unexpected(policy.error());
          read.policy = std::move(*policy);
        }
        return read;
      },
      [this, sessionsDone](Result<ChangeRead> read) {
        Result<ChangeBatch> batch =
            read ? Result<ChangeBatch>(std::move(read->batch)) : std::unexpected(read.error());
        changesReading_ = false;
        if (!batch) {
          logLine("reading the store's changes: " + batch.error().message);
          changesWanted_ = true;
          changesRetryAt_ = Clock::now() + kStoreRetry;
          return;
        }
        if (batch->reloadAll) {
          reloadWanted_ = true;
          return;
        }
        lastSeq_ = std::max(lastSeq_, batch->seq);
        auto before = directory_.version();
        for (const NodeChange& change : batch->changes) {
          if (change.state) {
            applyState(*change.state, sessionsDone);
          } else {
            applyRemoved(change.nodeKey);
          }
        }
        if (read && read->policy) applyPolicy(*read->policy);
        if (directory_.version() != before) peersDirty_ = true;
      });
}

void ControlServer::applyPolicy(const StoredPolicy& stored) {
  if (stored.version == directory_.policyVersion()) return;
  std::optional<meshproto::AccessPolicy> policy;
  if (stored.version != 0) {
    auto parsed = meshproto::parseAccessPolicy(stored.document);
    if (!parsed) {
      // The commands check every document before it is kept; a damaged one
      // leaves the rules in force as they are.
      logLine("the store's access policy version " + std::to_string(stored.version) +
              " cannot be read, the one before stays in force: " + parsed.error().message);
      return;
    }
    policy = std::move(*parsed);
    logLine("access policy version " + std::to_string(stored.version) + " in force (" +
            std::to_string(policy->rules.size()) + " rules)");
  }
  directory_.setPolicy(stored.version, std::move(policy));
  rulesApplied_ = 0;
  metrics_.setPolicy(stored.version, 0);
  peersDirty_ = true;
}

// The whole network as the store has it: nodes that are not there any more
// were removed, unless they came here after the read began (a registration
// through this server commits while the read runs; its change comes next).
void ControlServer::applySnapshot(const Snapshot& s, std::uint64_t sessionsDone,
                                  std::uint64_t read) {
  auto before = directory_.version();
  // Merged, not replaced: an expiry this server is writing meanwhile (an
  // approval's) may be missing from the read; a new life is always later.
  for (const auto& [key, at] : s.keyExpiries) {
    auto [it, added] = keyExpiries_.try_emplace(key, at);
    if (!added) it->second = std::max(it->second, at);
  }
  applyPolicy(s.policy);
  std::set<std::string> registered;
  for (const NodeState& state : s.states) {
    registered.insert(state.record.nodeKey);
    auto seen = s.lastSeen.find(state.record.nodeKey);
    applyState(state, sessionsDone, seen == s.lastSeen.end() ? 0 : seen->second);
  }
  auto cameLater = [&](const auto& conns, const std::string& key) {
    auto it = conns.find(key);
    if (it == conns.end()) return false;
    const Conn* c = find(it->second);
    return c != nullptr && c->admittedRead >= read;
  };
  std::vector<std::string> gone;
  for (const std::string& key : directory_.keys()) {
    if (!registered.contains(key) && !cameLater(onlineConns_, key)) gone.push_back(key);
  }
  for (const auto& [key, id] : pendingConns_) {
    if (!registered.contains(key) && !s.pendingKeys.contains(key) &&
        !cameLater(pendingConns_, key)) {
      gone.push_back(key);
    }
  }
  for (const auto& [key, id] : relayLinks_) {
    if (!registered.contains(key) && !cameLater(relayLinks_, key)) gone.push_back(key);
  }
  for (const std::string& key : gone) applyRemoved(key);
  if (directory_.version() != before) peersDirty_ = true;
}

void ControlServer::applyState(const NodeState& state, std::uint64_t sessionsDone,
                               std::int64_t offlineAt) {
  const NodeRecord& r = state.record;
  if (r.pending) return;  // nothing to show; its connection keeps waiting
  const std::string& key = r.nodeKey;
  const NodeRecord* had = directory_.record(key);
  if (had == nullptr) {
    // A node whose key rotated (through another server): its entry moves.
    if (const std::string* old = directory_.keyOfId(r.id); old != nullptr && *old != key) {
      moveKey(std::string(*old), r);
    }
    had = directory_.record(key);
  }
  if (had == nullptr || !sameRecord(*had, r)) directory_.put(r);
  if (auto it = pendingConns_.find(key); it != pendingConns_.end()) {
    if (Conn* c = waiting(it->second, Role::Pending)) {
      metrics_.joined(JoinKind::Approval);
      logLine("node " + r.name + " (" + r.id + ") approved");
      welcome(*c, r, std::nullopt);
      return;
    }
  }
  if (auto it = onlineConns_.find(key); it != onlineConns_.end()) {
    Conn* c = find(it->second);
    // What the store shows says something of this connection only once its
    // own session was committed before the read.
    if (c == nullptr || c->sessionBatch == 0 || c->sessionBatch > sessionsDone) return;
    if (state.online && state.serverId == serverId_) return;
    if (!state.online) {
      // Another server ended this server's sessions (its lease had lapsed):
      // the node is still here, and so may be its relay connection.
      queueSession(key, true);
      relayHeldAgain(key);
      return;
    }
    // The node logged in to another server since: this connection is stale.
    logLine("node " + c->hello.name + " moved to another server");
    onlineConns_.erase(it);
    directory_.setObserved(key, "");
    directory_.setEndpoints(key, state.endpoints);
    close(*c);
    return;
  }
  // A node held elsewhere, or nowhere. A session of this server's that the
  // store still shows has ended here; its end is on its way.
  bool online = state.online && state.serverId != serverId_;
  directory_.setObserved(key, "");
  if (online) directory_.setEndpoints(key, state.endpoints);
  directory_.setOnline(key, online);
  if (r.ephemeral) {
    if (online) {
      offlineSince_.erase(key);
    } else {
      // The time the store kept counts, so that a restart of the server
      // does not give an ephemeral node that vanished its expiry again.
      auto since = Clock::now();
      if (offlineAt > 0) {
        auto ago = std::chrono::seconds(std::max<std::int64_t>(0, unixNow() - offlineAt));
        since -= std::min<Clock::duration>(ago, since.time_since_epoch());
      }
      offlineSince_.try_emplace(key, since);
    }
  }
}

void ControlServer::applyRemoved(const std::string& nodeKey) {
  if (directory_.erase(nodeKey)) peersDirty_ = true;
  offlineSince_.erase(nodeKey);
  keyExpiries_.erase(nodeKey);
  cutOff(nodeKey);
}

// A clean stop: what is in flight ends, then this server's sessions end
// everywhere at once instead of when its lease lapses.
void ControlServer::stopInStore() {
  onlineConns_.clear();
  pendingConns_.clear();
  sessionQueue_.clear();
  while (workers_->inFlight() > 0) {
    pollfd p{workers_->fd(), POLLIN, 0};
    ::poll(&p, 1, 1000);
    workers_->deliver();
  }
  sessionQueue_.clear();
  if (feed_) {
    if (feed_->fd() >= 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, feed_->fd(), nullptr);
    feed_.reset();
  }
  auto r = workers_->callNow<void>("drop-server",
                                   [id = serverId_](Store& store) { return store.dropServer(id); });
  if (!r) logLine("ending this server's sessions: " + r.error().message);
}

}  // namespace control
