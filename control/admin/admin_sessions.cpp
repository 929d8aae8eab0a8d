/*
 * Holds the signed-in sessions and the count of failed attempts in maps, and reads a cookie's
 * value out of a Cookie header. Time is passed in by the caller, and there is no timer: open
 * sweeps out expired sessions, find drops an expired one it meets, and allowed drops a bucket that
 * has filled up again. The maps have no lock, so calls must not overlap. A caller asks allowed
 * before it checks credentials and calls failed when they prove wrong, since allowed itself spends
 * nothing.
 */
#include "control/admin/admin_sessions.h"

#include "control/base/crypto.h"

namespace control {

// Expired sessions go first, so a live one is pushed out only when kMaxSessions are still live.
// The expiry is fixed here at now + lifetime_; find does not extend it.
Result<std::string> AdminSessions::open(const std::string& tokenDigest, Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // erase returns the next iterator; advancing the erased one would be undefined.
    it = it->second.expires <= now ? sessions_.erase(it) : std::next(it);
  }
  if (sessions_.size() >= kMaxSessions) {
    // Every session gets the same lifetime, so the earliest expiry belongs to the session opened
    // first. The map is ordered by id, hence the full scan.
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.expires < oldest->second.expires) oldest = it;
    }
    sessions_.erase(oldest);
  }
  auto key = randomHex(32);
  auto csrf = randomHex(32);
  // Both values are checked before the map is written, so a failure never stores a session without
  // a CSRF token.
  if (!key || !csrf) return fail("no random bytes for a session");
  sessions_[*key] = AdminSession{tokenDigest, std::move(*csrf), now + lifetime_};
  return *key;
}

// Returns a copy, which stays valid when a later open or close erases the entry. A session is
// already over at the exact moment of `expires`, as in the sweep in open.
std::optional<AdminSession> AdminSessions::find(const std::string& id, Clock::time_point now) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  if (it->second.expires <= now) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

// A source without a bucket has no recent failures and may try. A bucket that is full again says
// the same, so it is erased, which keeps the map from holding sources that have stopped failing.
bool FailedAttempts::allowed(const std::string& source, Clock::time_point now) {
  auto it = buckets_.find(source);
  if (it == buckets_.end()) return true;
  if (it->second.full(now)) {
    buckets_.erase(it);
    return true;
  }
  // A probe that takes a token only to see whether one is there would spend
  // it: a copy answers.
  meshproto::TokenBucket probe = it->second;
  return probe.take(now);
}

// The bucket is made on the first failure, so sources that never fail take no memory. With the
// default rate of 0.2 a second, one attempt comes back every 5 seconds.
void FailedAttempts::failed(const std::string& source, Clock::time_point now) {
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    if (buckets_.size() >= 65536) buckets_.clear();  // a flood of sources: start over
    it = buckets_.emplace(source, meshproto::TokenBucket(burst_, perSecond_, now)).first;
  }
  (void)it->second.take(now);
}

// The first cookie of that name wins; names are compared with case, and the value is returned
// undecoded. In "a=1; sid=x=y", "sid" gives "x=y", because only the first '=' splits the pair.
std::string cookieValue(const std::string& header, const std::string& name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      return std::string(pair.substr(eq + 1));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return {};
}

}  // namespace control
