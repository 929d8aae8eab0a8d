// The server's housekeeping: keep-alives, silent connections, the bounds'
// tables, noticing other writers of the store, and the peer-list fan-out.
#include <sys/epoll.h>

#include "control/base/crypto.h"
#include "control/base/log.h"
#include "control/base/options.h"
#include "control/base/timestamp.h"
#include "control/server/server.h"

namespace control {

// Runs the server's timed work and starts the peer-list fan-out. A tick first turns accepting back
// on, then closes or pings connections, then runs the timed jobs, some of which only set a flag
// such as changesWanted_ or reloadWanted_ for a later read of the store. Store work goes through
// workers_, and its callbacks run later, so they look connections up again by id. Removals set
// peersDirty_; fanOut clears it and brings the connections online here up to date.
void ControlServer::tick() {
  auto now = Clock::now();
  if (acceptPaused_) {
    acceptPaused_ = false;
    for (auto [fd, id] :
         {std::pair{listener_.get(), kListenerId}, std::pair{poke_.get(), kPokeId}}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      // MOD replaces the whole registration, so the id has to be set again along with EPOLLIN.
      ev.data.u64 = id;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
    }
  }
  // Closing and flushing change conns_, so gather first and act after.
  std::vector<std::uint64_t> expired;
  std::vector<std::uint64_t> pinged;
  for (auto& [id, cp] : conns_) {
    const Conn& c = *cp;
    if (c.dead || c.role == Role::RelayLink || c.role == Role::ServerLink) continue;
    if (c.closing) {
      // A closing connection is held to closeBy alone; the silence test below no longer applies to
      // it.
      if (now >= c.closeBy) expired.push_back(id);
    } else if (now - c.lastHeard > options_.deadAfter && now - c.lastDrain > options_.deadAfter) {
      // Silent, and not taking peer lists either: a node that is busy
      // reading a backlog of big lists answers pings late, but its end
      // keeps taking bytes.
      expired.push_back(id);
    } else if ((c.role == Role::Control || c.role == Role::Pending) &&
               now - c.lastPing >= options_.deadAfter / 3) {
      // With deadAfter at 90 s a ping falls due every 30 s, so one late answer does not yet make a
      // node silent.
      pinged.push_back(id);
    }
  }
  for (std::uint64_t id : expired) {
    Conn* c = find(id);
    if (c == nullptr) continue;
    if (!c->closing) {
      logLine("closed a silent connection" +
              (c->hello.name.empty() ? std::string() : " of " + c->hello.name));
    }
    close(*c);
  }
  for (std::uint64_t id : pinged) {
    if (Conn* c = find(id)) {
      c->lastPing = now;
      send(*c, renderPing());
    }
  }
  expireLogins(now);
  applyHeldEndpoints(now);
  removeEphemeral(now);
  countExpiringKeys();
  probeGuard_.prune(now);
  punchRates_.prune(now);
  expireRelayPairs(now);
  leaseBeat(now);
  openFeed(now);
  tickRelayPeers(now);
  if (now - lastPoll_ >= kPollEvery) {
    lastPoll_ = now;
    // A lost feed counts as not pushing, so this poll takes over until openFeed has it back.
    if (!feedPushes()) changesWanted_ = true;
    logRefusedSources();
    pendingRates_.prune(now);
    // Times are appended in order, so the last is the newest: once it is too old, all are.
    // Dropping the entry also resets conflictLogged.
    std::erase_if(replacements_, [&](const auto& entry) {
      return entry.second.times.empty() || now - entry.second.times.back() > kReplaceWindow;
    });
  }
  if (now - lastExpire_ >= kExpireEvery && !expiring_) {
    lastExpire_ = now;
    expiring_ = true;
    workers_->call<int>(
        "expire-pending",
        [seconds = options_.pending.expirySeconds](Store& store) {
          return store.expirePending(seconds);
        },
        [this](Result<int> gone) {
          expiring_ = false;
          if (!gone) {
            logLine("expiring pending nodes: " + gone.error().message);
          } else if (*gone > 0) {
            logLine(std::to_string(*gone) + " pending nodes expired unapproved");
            // The store returns only a count, so a full snapshot has to show which pending keys
            // are gone.
            reloadWanted_ = true;
          }
        });
  }
}

void ControlServer::expireLogins(Clock::time_point now) {
  std::vector<std::uint64_t> late;
  for (const auto& [id, c] : conns_) {
    // Measured from acceptedAt, so a client that keeps sending bytes gains no extra time.
    if (signingIn(c->role) && !c->dead && !c->closing &&
        now - c->acceptedAt >= options_.loginTimeout) {
      late.push_back(id);
    }
  }
  for (std::uint64_t id : late) {
    if (Conn* c = find(id)) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.loginTimeout);
      metrics_.refused(Refusal::LoginTimeout);
      refuse(*c, "login not finished within " + durationText(ms));
    }
  }
}

// For the metrics: the registered nodes whose key expires within 7 days.
void ControlServer::countExpiringKeys() {
  constexpr std::int64_t kSoon = 7 * 86'400;
  const std::int64_t until = unixNow() + kSoon;
  std::size_t n = 0;
  for (const auto& [key, at] : keyExpiries_) {
    if (at <= until && directory_.record(key) != nullptr) ++n;
  }
  keysExpiringSoon_ = n;
}

// Ephemeral nodes offline longer than the setting leave the network.
void ControlServer::removeEphemeral(Clock::time_point now) {
  std::vector<std::string> due;
  for (const auto& [key, since] : offlineSince_) {
    // An entry may outlast the node's return, so being online now overrides it.
    if (now - since >= options_.ephemeralAfter && !directory_.online(key)) due.push_back(key);
  }
  for (const std::string& key : due) {
    // Erased before the store is asked, so the next tick does not queue the same removal again.
    offlineSince_.erase(key);
    if (const NodeRecord* r = directory_.record(key)) dropEphemeral(*r, "after being offline");
  }
}

void ControlServer::dropEphemeral(const NodeRecord& record, const std::string& why) {
  offlineSince_.erase(record.nodeKey);
  // The callback holds its own copy of the record, since the directory's entry may be gone when it
  // runs. The directory changes only once the store has removed the node.
  workers_->call<NodeRecord>(
      "remove-ephemeral", [id = record.id](Store& store) { return store.remove(id); },
      [this, record, why](Result<NodeRecord> removed) {
        if (!removed) {
          logLine("removing ephemeral node " + record.name + ": " + removed.error().message);
          return;
        }
        logLine("ephemeral node " + record.name + " (" + record.id + ") removed " + why);
        if (directory_.erase(record.nodeKey)) peersDirty_ = true;
        cutOff(record.nodeKey);
      });
}

// A command on the poke socket: "online" asks for the node keys (hex) of the
// nodes online now on any server of the network, one a line; anything else
// says the store changed.
void ControlServer::handlePoke(Conn& c, std::string_view line) {
  if (line != "online") {
    changesWanted_ = true;
    return;
  }
  workers_->call<std::vector<NodeState>>(
      "online", [](Store& store) { return store.nodeStates(); },
      [this, id = c.id](Result<std::vector<NodeState>> states) {
        Conn* w = find(id);
        if (w == nullptr) return;
        std::string reply;
        if (states) {
          for (const NodeState& s : *states) {
            // Taken from the store, not onlineConns_, which knows only this server's nodes.
            if (s.online) reply += hexEncode(s.record.nodeKey) + "\n";
          }
        } else {
          logLine("listing online nodes: " + states.error().message);
        }
        w->out.push(std::move(reply));
        // Set before the flush; if the reply does not drain, tick closes the connection at
        // closeBy.
        w->closing = true;
        w->closeBy = Clock::now() + kRefuseLinger;
        flush(*w);
        if (!w->dead) updateInterest(*w);
      });
}

void ControlServer::fanOut() {
  // Cleared first, so a change noted during the round asks for another one.
  peersDirty_ = false;
  lastFanOut_ = Clock::now();
  // Ids are copied because a flush may close a connection and change onlineConns_.
  std::vector<std::uint64_t> ids;
  ids.reserve(onlineConns_.size());
  for (const auto& [key, id] : onlineConns_) ids.push_back(id);
  directory_.publishAccess();
  for (std::uint64_t id : ids) {
    Conn* c = find(id);
    if (c == nullptr || c->role != Role::Control) continue;
    // True also when nothing changed for this node; false means it needs a full list.
    if (queueAccessDeltas(*c)) continue;
    c->peersWanted = true;
    // With bytes still queued only the flag stays: three rounds missed leave one wish, not three
    // lists.
    if (c->out.empty()) {
      flush(*c);
      if (!c->dead) updateInterest(*c);
    }
  }
}

}  // namespace control
