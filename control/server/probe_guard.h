// What the server's UDP port remembers to bound the probes it answers: a
// token bucket per source address, and the nonces each node key used within
// the time window (a probe is answered once). Both tables have a size bound;
// a probe over a bound is not answered. Used from the event loop's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

#include "meshproto/bytes.h"
#include "meshproto/token_bucket.h"

namespace control {

class ProbeGuard {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr double kBurstPerSource = 20;
  static constexpr double kProbesPerSecond = 10;
  static constexpr std::size_t kMaxSources = 16384;
  static constexpr std::size_t kNoncesPerKey = 64;
  // A probe's clock may differ from the server's by this much; a nonce is
  // remembered for twice as long, after which its probe is too old anyway.
  static constexpr std::chrono::milliseconds kClockWindow{30000};

  // Spends a token of the source ("IP" text); false when it has none or the
  // table is full of busy sources.
  bool allowSource(const std::string& source, Clock::time_point now);
  // True when `unixMillis` lies within the window around `nowUnixMillis`.
  [[nodiscard]] static bool timely(std::uint64_t unixMillis, std::uint64_t nowUnixMillis);
  // Records the nonce for the key; false when the key used it already or
  // used too many nonces lately.
  bool freshNonce(const std::string& nodeKey, const meshproto::Nonce& nonce, Clock::time_point now);
  // Forgets full buckets and nonces past the window.
  void prune(Clock::time_point now);

 private:
  struct Used {
    meshproto::Nonce nonce;
    Clock::time_point forgetAt;
  };
  std::unordered_map<std::string, meshproto::TokenBucket> sources_;
  std::unordered_map<std::string, std::deque<Used>> nonces_;
};

}  // namespace control
