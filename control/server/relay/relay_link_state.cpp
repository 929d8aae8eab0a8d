/*
 * Keeps a bounded map from each peer to the time of its last frame: admitPair() refreshes or adds
 * an entry, and sweeps out idle ones when the map is full.
 */
#include "control/server/relay/relay_link_state.h"

namespace control {

bool RelayLinkState::admitPair(const std::string& peer, Clock::time_point now) {
  auto it = lastFrame_.find(peer);
  if (it != lastFrame_.end()) {
    it->second = now;
    return true;
  }
  // The sweep walks the whole map, so known peers return before it.
  if (lastFrame_.size() >= maxPairs_) forgetIdle(now);
  if (lastFrame_.size() >= maxPairs_) return false;
  lastFrame_.emplace(peer, now);
  return true;
}

void RelayLinkState::forgetIdle(Clock::time_point now) {
  std::erase_if(lastFrame_, [&](const auto& entry) { return now - entry.second > idleLimit_; });
}

}  // namespace control
