// Bounds per source address: what one address (an IPv4 address, or an IPv6
// /64, which one host usually holds whole) may have or do at once, and for
// IPv6 what the larger prefixes that one site usually holds (a /56, a /48)
// may have together. Used from the event loop's thread only.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "meshproto/token_bucket.h"

namespace control {

// "192.0.2.7", or "2001:db8:1:2::/64" for IPv6 (IPv4-mapped addresses as IPv4).
[[nodiscard]] std::string sourceOf(const sockaddr_storage& address);

// The IPv6 /56 and /48 that hold a source of sourceOf ("2001:db8:1::/56",
// "2001:db8:1::/48"); none for IPv4 and other sources.
[[nodiscard]] std::vector<std::string> widerPrefixes(const std::string& source);

// How many a source, its /56 and its /48 may hold at once.
struct SourceBounds {
  std::size_t perSource = 64;
  std::size_t per56 = 256;
  std::size_t per48 = 1024;
};

// How many things each source and each larger prefix holds now
// (connections not logged in).
class SourceCounts {
 public:
  explicit SourceCounts(SourceBounds bounds = {}) : bounds_(bounds) {}
  [[nodiscard]] const SourceBounds& bounds() const { return bounds_; }
  [[nodiscard]] std::size_t of(const std::string& sourceOrPrefix) const;
  // Counts one more for the source and its prefixes, unless one of them
  // holds its bound already (then nothing is counted and this is false).
  [[nodiscard]] bool take(const std::string& source);
  void release(const std::string& source);

 private:
  SourceBounds bounds_;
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
  std::unordered_map<std::string, meshproto::TokenBucket> buckets_;
};

}  // namespace control
