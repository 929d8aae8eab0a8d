// Bounds per source address: what one address (an IPv4 address, or an IPv6
// /64, which one host usually holds whole) may have or do at once. Used
// from the event loop's thread only.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "control/rate_limit.h"

namespace control {

// "192.0.2.7", or "2001:db8:1:2::/64" for IPv6 (IPv4-mapped addresses as IPv4).
[[nodiscard]] std::string sourceOf(const sockaddr_storage& address);

// How many things each source holds now (connections not logged in).
class SourceCounts {
 public:
  [[nodiscard]] std::size_t of(const std::string& source) const;
  void add(const std::string& source);
  void release(const std::string& source);

 private:
  std::unordered_map<std::string, std::size_t> counts_;
};

// A token bucket per source (or per node key): `burst` events at once,
// refilled evenly to `burst` per `period`.
class SourceRates {
 public:
  using Clock = std::chrono::steady_clock;
  SourceRates(std::size_t burst, std::chrono::milliseconds period);
  // Takes one token of the source; false when it has none left.
  bool take(const std::string& source, Clock::time_point now);
  // Forgets sources whose buckets are full again.
  void prune(Clock::time_point now);

 private:
  double burst_;
  double perSecond_;
  std::unordered_map<std::string, TokenBucket> buckets_;
};

}  // namespace control
