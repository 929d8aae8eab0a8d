/*
 * Decides whether a probe may be answered, by its source's rate, its clock and its nonce. Time
 * comes from the callers, and old entries go as calls arrive. allowSource() sweeps both tables
 * through prune() only when sources_ is full, and refuses a new source if that frees no room.
 */
#include "control/server/probe_guard.h"

#include <algorithm>

namespace control {

bool ProbeGuard::allowSource(const std::string& source, Clock::time_point now) {
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    if (sources_.size() >= kMaxSources) prune(now);
    if (sources_.size() >= kMaxSources) return false;
    it = sources_.emplace(source, meshproto::TokenBucket(kBurstPerSource, kProbesPerSecond, now))
             .first;
  }
  return it->second.take(now);
}

bool ProbeGuard::timely(std::uint64_t unixMillis, std::uint64_t nowUnixMillis) {
  auto window = static_cast<std::uint64_t>(kClockWindow.count());
  // The smaller is taken from the larger, as an unsigned difference would wrap.
  std::uint64_t gap =
      unixMillis > nowUnixMillis ? unixMillis - nowUnixMillis : nowUnixMillis - unixMillis;
  return gap <= window;
}

bool ProbeGuard::freshNonce(const std::string& nodeKey, const meshproto::Nonce& nonce,
                            Clock::time_point now) {
  auto& used = nonces_[nodeKey];
  while (!used.empty() && used.front().forgetAt <= now) used.pop_front();
  if (std::any_of(used.begin(), used.end(), [&](const Used& u) { return u.nonce == nonce; })) {
    return false;
  }
  if (used.size() >= kNoncesPerKey) return false;
  // A probe stamped 30 s ahead stays timely for 60 s, hence twice the window. The constant span
  // keeps the oldest in front.
  used.push_back(Used{nonce, now + 2 * kClockWindow});
  return true;
}

void ProbeGuard::prune(Clock::time_point now) {
  // A full bucket equals a new one, so dropping it loses nothing.
  std::erase_if(sources_, [&](auto& entry) { return entry.second.full(now); });
  for (auto it = nonces_.begin(); it != nonces_.end();) {
    auto& used = it->second;
    while (!used.empty() && used.front().forgetAt <= now) used.pop_front();
    it = used.empty() ? nonces_.erase(it) : std::next(it);
  }
}

}  // namespace control
