// Sessions and leases in the store: which server holds each node's control
// connection, with the node's endpoints, so that every server of the network
// lists it as it is; and this server's lease, which the others end (taking
// its sessions) when it stops renewing.
#include "control/base/log.h"
#include "control/server/server.h"

namespace control {

void ControlServer::queueSession(const std::string& nodeKey, bool online) {
  sessionQueue_[nodeKey] = online;
}

// One applySessions at a time: what queues meanwhile goes in the next.
void ControlServer::writeSessions() {
  if (sessionsWriting_ || sessionQueue_.empty() || Clock::now() < sessionsRetryAt_) return;
  std::uint64_t batch = ++sessionBatches_;
  std::vector<SessionUpdate> updates;
  updates.reserve(sessionQueue_.size());
  for (const auto& [key, online] : sessionQueue_) {
    SessionUpdate u{key, online, {}};
    if (online) {
      auto it = onlineConns_.find(key);
      if (it == onlineConns_.end() || !directory_.contains(key)) {
        u.online = false;  // gone since it was queued
      } else {
        u.endpoints = directory_.view(key).endpoints;
        if (Conn* c = find(it->second); c != nullptr && c->sessionBatch == 0) {
          c->sessionBatch = batch;
        }
      }
    }
    updates.push_back(std::move(u));
  }
  std::map<std::string, bool> sent = std::move(sessionQueue_);
  sessionQueue_.clear();
  sessionsWriting_ = true;
  workers_->call<void>(
      "sessions",
      [id = serverId_, updates = std::move(updates)](Store& store) {
        return store.applySessions(id, updates);
      },
      [this, batch, sent = std::move(sent)](Result<void> r) {
        sessionsWriting_ = false;
        ++sessionBatchesDone_;
        // The welcomes of this batch go now; after a failed write too, as
        // the node may work through this server while the store is retried.
        for (const auto& [key, online] : sent) {
          auto it = onlineConns_.find(key);
          Conn* c = it == onlineConns_.end() ? nullptr : find(it->second);
          if (c == nullptr || !c->welcomeHeld || c->sessionBatch != batch) continue;
          c->welcomeHeld = false;
          flush(*c);
          if (!c->dead) updateInterest(*c);
        }
        if (!r) {
          // Written again in a while, unless a newer update came meanwhile;
          // until then the store shows nothing of these connections.
          logLine("writing sessions: " + r.error().message);
          for (const auto& [key, online] : sent) {
            sessionQueue_.try_emplace(key, online);
            auto it = onlineConns_.find(key);
            Conn* c = it == onlineConns_.end() ? nullptr : find(it->second);
            if (c != nullptr && c->sessionBatch == batch) c->sessionBatch = 0;
          }
          sessionsRetryAt_ = Clock::now() + kStoreRetry;
          return;
        }
        writeSessions();
      });
}

// The lease beat: renew this server's lease, end lapsed ones and prune the
// change log; when leases ended, their nodes' changes are read at once.
void ControlServer::leaseBeat(Clock::time_point now) {
  if (leaseBusy_ || now - lastLease_ < options_.leaseRenewEvery) return;
  lastLease_ = now;
  leaseBusy_ = true;
  ServerInfo self{serverId_, options_.relayAddress};
  workers_->call<std::vector<std::string>>(
      "lease",
      [self,
       seconds = options_.leaseFor.count()](Store& store) -> Result<std::vector<std::string>> {
        if (auto r = store.renewLease(self, seconds); !r) return std::unexpected(r.error());
        auto gone = store.expireServers();
        if (!gone) return gone;
        if (auto r = store.pruneChanges(kChangeLogSeconds); !r) return std::unexpected(r.error());
        return gone;
      },
      [this](Result<std::vector<std::string>> gone) {
        leaseBusy_ = false;
        if (!gone) {
          logLine("renewing the lease: " + gone.error().message);
          return;
        }
        for (const std::string& id : *gone) {
          logLine("server " + id + " stopped renewing its lease; its nodes are offline");
        }
        if (!gone->empty()) changesWanted_ = true;
      });
}

}  // namespace control
