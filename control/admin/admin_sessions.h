// The console's sign-ins: a session per sign-in with a token, held by the
// browser as a cookie, with its own CSRF token that every change must carry;
// and the per-source bound on failed sign-ins and wrong tokens. Kept in
// memory by each server (a session lives on the server that made it). Used
// from the admin listener's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "control/base/result.h"
#include "meshproto/token_bucket.h"

namespace control {

struct AdminSession {
  std::string tokenDigest;  // checked against the store on every request
  std::string csrf;
  std::chrono::steady_clock::time_point expires;
};

class AdminSessions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxSessions = 4096;

  explicit AdminSessions(std::chrono::seconds lifetime = std::chrono::hours(12))
      : lifetime_(lifetime) {}

  // A new session's id (for the cookie); the oldest goes when there are too many.
  [[nodiscard]] Result<std::string> open(const std::string& tokenDigest, Clock::time_point now);
  // The live session with this id; none when unknown or expired.
  [[nodiscard]] std::optional<AdminSession> find(const std::string& id, Clock::time_point now);
  void close(const std::string& id) { sessions_.erase(id); }

 private:
  std::chrono::seconds lifetime_;
  std::map<std::string, AdminSession> sessions_;
};

// Failed attempts per source address: a burst, then a few a minute. A source
// past it is refused (429) before its credentials are looked at.
class FailedAttempts {
 public:
  using Clock = std::chrono::steady_clock;
  FailedAttempts(double burst = 10, double perSecond = 0.2)
      : burst_(burst), perSecond_(perSecond) {}

  // True while the source may try again.
  [[nodiscard]] bool allowed(const std::string& source, Clock::time_point now);
  // Spends one of the source's attempts.
  void failed(const std::string& source, Clock::time_point now);

 private:
  double burst_;
  double perSecond_;
  std::map<std::string, meshproto::TokenBucket> buckets_;
};

// The value of the cookie `name` in a Cookie header; empty when missing.
[[nodiscard]] std::string cookieValue(const std::string& header, const std::string& name);

}  // namespace control
