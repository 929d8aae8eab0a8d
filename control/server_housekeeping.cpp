// The server's housekeeping: keep-alives, silent connections, the bounds'
// tables, noticing other writers of the store, and the peer-list fan-out.
#include <sys/epoll.h>

#include "control/crypto.h"
#include "control/log.h"
#include "control/server.h"

namespace control {

void ControlServer::tick() {
  auto now = Clock::now();
  if (acceptPaused_) {
    acceptPaused_ = false;
    for (auto [fd, id] :
         {std::pair{listener_.get(), kListenerId}, std::pair{poke_.get(), kPokeId}}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = id;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
    }
  }
  // Closing and flushing change conns_, so gather first and act after.
  std::vector<std::uint64_t> expired;
  std::vector<std::uint64_t> pinged;
  for (auto& [id, cp] : conns_) {
    const Conn& c = *cp;
    if (c.dead || c.role == Role::RelayLink) continue;
    if (c.closing) {
      if (now >= c.closeBy) expired.push_back(id);
    } else if (now - c.lastHeard > options_.deadAfter && now - c.lastDrain > options_.deadAfter) {
      // Silent, and not taking peer lists either: a node that is busy
      // reading a backlog of big lists answers pings late, but its end
      // keeps taking bytes.
      expired.push_back(id);
    } else if ((c.role == Role::Control || c.role == Role::Pending) &&
               now - c.lastPing >= options_.deadAfter / 3) {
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
  probeGuard_.prune(now);
  forgetPunchRates(now);
  expireRelayPairs(now);
  if (now - lastPoll_ >= kPollEvery) {
    lastPoll_ = now;
    auto mark = store_->changeMark();
    if (mark && *mark != changeMark_) reloadWanted_ = true;
  }
}

// A command on the poke socket: "online" asks for the node keys (hex) of the
// nodes online now, one a line; anything else says the store changed.
void ControlServer::handlePoke(Conn& c, std::string_view line) {
  if (line != "online") {
    reloadWanted_ = true;
    return;
  }
  std::string reply;
  for (const auto& [key, id] : onlineConns_) reply += hexEncode(key) + "\n";
  c.out.push(std::move(reply));
  c.closing = true;
  c.closeBy = Clock::now() + kRefuseLinger;
  flush(c);
  if (!c.dead) updateInterest(c);
}

void ControlServer::fanOut() {
  peersDirty_ = false;
  lastFanOut_ = Clock::now();
  std::vector<std::uint64_t> ids;
  ids.reserve(onlineConns_.size());
  for (const auto& [key, id] : onlineConns_) ids.push_back(id);
  // Flushing can close a connection and so change onlineConns_, hence the copied ids.
  for (std::uint64_t id : ids) {
    Conn* c = find(id);
    if (c == nullptr || c->role != Role::Control) continue;
    // A wish, not a queued list: three fan-outs while older output is still waiting leave one flag
    // set, so a slow reader does not pile up outdated lists.
    c->peersWanted = true;
    if (c->out.empty()) {
      flush(*c);
      if (!c->dead) updateInterest(*c);
    }
  }
}

}  // namespace control
