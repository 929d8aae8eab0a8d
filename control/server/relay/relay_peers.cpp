/*
 * Decides whether a frame for a node held elsewhere is sent, waits or is dropped, from two tables:
 * what is known of each node, and the link state of each server. When route() sets `ask`, the
 * caller owes a call to answered(), which frees the slot counted in asking_ and hands back the
 * frames that hold() kept meanwhile. dialling(), up() and down() drive the link table, where id 0
 * means no link. A failed down() changes both tables.
 */
#include "control/server/relay/relay_peers.h"

#include <algorithm>

namespace control {

RelayPeers::Route RelayPeers::route(const std::string& to, Clock::time_point now) {
  // An unknown node gets an entry here whose `until` is the clock's epoch, so it counts as stale
  // and a question follows if a slot is free.
  Known& k = known_[to];
  const bool fresh = now < k.until;
  bool ask = false;
  if (!fresh && !k.asked && asking_ < kMaxAsking) {
    k.asked = true;
    ++asking_;
    ask = true;
  }
  // A stale holder serves only while a question is out. If kMaxAsking prevented the question, the
  // frame falls through to Drop.
  if (k.holder && (fresh || k.asked)) {
    const Server& s = servers_[k.holder->id];
    if (s.link != 0) return {Route::Kind::Send, s.link, {}, ask};
    // The rest period blocks new dials only: while a dial is pending, frames still get Send with
    // link 0.
    if (s.pending == 0 && now < s.restUntil) return {Route::Kind::Drop, 0, {}, ask};
    return {Route::Kind::Send, 0, *k.holder, ask};
  }
  if (!k.asked) return {Route::Kind::Drop, 0, {}, false};  // nobody, or too many questions
  return {Route::Kind::Wait, 0, {}, ask};
}

void RelayPeers::hold(const std::string& to, std::string frame) {
  auto it = known_.find(to);
  if (it == known_.end() || !it->second.asked) return;
  Known& k = it->second;
  if (k.heldBytes + frame.size() > kHeldPerDestination) return;
  k.heldBytes += frame.size();
  k.held.push_back(std::move(frame));
}

std::vector<std::string> RelayPeers::answered(const std::string& to,
                                              const std::optional<ServerInfo>& holder,
                                              Clock::time_point now) {
  auto it = known_.find(to);
  // A second answer to one question stops here; otherwise the unsigned asking_ could wrap below
  // zero.
  if (it == known_.end() || !it->second.asked) return {};
  Known& k = it->second;
  k.asked = false;
  --asking_;
  k.holder = holder;
  k.until = now + (holder ? timing_.holderFor : timing_.nobodyFor);
  k.heldBytes = 0;
  return std::exchange(k.held, {});
}

std::optional<ServerInfo> RelayPeers::holder(const std::string& to) const {
  auto it = known_.find(to);
  if (it == known_.end()) return std::nullopt;
  return it->second.holder;
}

void RelayPeers::forget(const std::string& to) {
  auto it = known_.find(to);
  // An entry with a question out stays, since answered() must find it to release its frames and
  // its slot.
  if (it != known_.end() && !it->second.asked) known_.erase(it);
}

void RelayPeers::dialling(const std::string& serverId, std::uint64_t link) {
  servers_[serverId].pending = link;
}

std::uint64_t RelayPeers::up(const std::string& serverId, std::uint64_t link, bool dialledBySmaller,
                             bool& keep) {
  Server& s = servers_[serverId];
  if (s.pending == link) s.pending = 0;
  s.backoff = {};
  s.restUntil = {};
  keep = true;
  if (s.link == 0 || s.link == link) {
    s.link = link;
    s.linkDialledBySmaller = dialledBySmaller;
    return 0;
  }
  // Both servers dialled at once: the smaller id's link stays on both sides.
  // Two links dialled by the same server: the newer one stays (the older
  // one's end is gone or going).
  if (s.linkDialledBySmaller && !dialledBySmaller) {
    keep = false;
    return 0;
  }
  std::uint64_t old = s.link;
  s.link = link;
  s.linkDialledBySmaller = dialledBySmaller;
  return old;
}

void RelayPeers::down(const std::string& serverId, std::uint64_t link, bool failed,
                      Clock::time_point now) {
  auto it = servers_.find(serverId);
  if (it == servers_.end()) return;
  Server& s = it->second;
  if (s.link == link) s.link = 0;
  if (s.pending == link) s.pending = 0;
  if (failed) {
    // Where the server's nodes are is asked anew: they may have moved on.
    std::erase_if(known_, [&](const auto& entry) {
      return !entry.second.asked && entry.second.holder && entry.second.holder->id == serverId;
    });
    // With the default timing, failures in a row rest 250 ms, 500 ms, 1 s, 2 s, 4 s and then 8 s
    // each time; up() sets this back to the start.
    s.backoff = s.backoff == Clock::duration{} ? timing_.retryFirst
                                               : std::min(s.backoff * 2, timing_.retryMax);
    s.restUntil = now + s.backoff;
  }
}

std::uint64_t RelayPeers::link(const std::string& serverId) const {
  auto it = servers_.find(serverId);
  return it == servers_.end() ? 0 : it->second.link;
}

std::uint64_t RelayPeers::pendingLink(const std::string& serverId) const {
  auto it = servers_.find(serverId);
  return it == servers_.end() ? 0 : it->second.pending;
}

void RelayPeers::prune(Clock::time_point now) {
  std::erase_if(
      known_, [&](const auto& entry) { return !entry.second.asked && now >= entry.second.until; });
  std::erase_if(servers_, [&](const auto& entry) {
    const Server& s = entry.second;
    // The entry outlives its rest by retryMax so that a server failing again soon keeps its grown
    // backoff.
    return s.link == 0 && s.pending == 0 && now >= s.restUntil + timing_.retryMax;
  });
}

}  // namespace control
