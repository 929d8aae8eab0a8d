// A token bucket: `burst` events at once, then `perSecond` on average. Used
// for the limits of requests that anyone can send and that cost work or
// bytes: the control server's per-source and per-node limits, a node's
// answers to peer probes. Not thread-safe.
#pragma once

#include <algorithm>
#include <chrono>

namespace meshproto {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double burst, double perSecond, Clock::time_point now)
      : burst_(burst), perSecond_(perSecond), tokens_(burst), last_(now) {}

  // True (and one token spent) when an event may happen now.
  bool take(Clock::time_point now) {
    refill(now);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  // True when the bucket is full again: its owner may forget it.
  [[nodiscard]] bool full(Clock::time_point now) const {
    std::chrono::duration<double> gone = now - last_;
    return tokens_ + std::max(0.0, gone.count()) * perSecond_ >= burst_;
  }

 private:
  void refill(Clock::time_point now) {
    std::chrono::duration<double> gone = now - last_;
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + std::max(0.0, gone.count()) * perSecond_);
  }

  double burst_;
  double perSecond_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace meshproto
