// What a node spends on peer probes that anyone can send to its UDP port.
// The cheap checks (length, type, keys of the peer list, a nonce already
// taken) come first, in the engine; the expensive step (a signature check,
// and for a probe a signed answer) is bounded here: per source (an IPv4
// address, an IPv6 /64, a port of loopback) and in all, so that a flood costs the loop a bounded
// share and the probes of other sources still get through.
//
// Thread safety: none; the engine's loop owns it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <set>

#include "meshproto/token_bucket.h"
#include "meshproto/udp_datagrams.h"
#include "net.h"

namespace meshnet::quic {

class ProbeGuard {
 public:
  static constexpr double kPerSourceBurst = 64, kPerSourcePerSecond = 32;
  static constexpr double kOverallBurst = 2000, kOverallPerSecond = 1000;
  static constexpr std::size_t kMaxSources = 4096;
  static constexpr std::size_t kRememberedNonces = 4096;

  // A verified probe with this nonce came lately: another copy is a replay.
  bool taken(const meshproto::Nonce& nonce) const { return nonces_.contains(nonce); }
  void take(const meshproto::Nonce& nonce);
  // Whether a probe from `from` may have its signature checked now (times
  // in ns, as the engine's clock); spends from the source's and the
  // overall budget.
  bool mayVerify(const net::SockAddr& from, std::uint64_t now);

 private:
  using Bucket = meshproto::TokenBucket;
  // Family, 4 or 8 bytes of the address, and on loopback the port.
  using SourceKey = std::array<std::uint8_t, 11>;
  static SourceKey sourceOf(const net::SockAddr& a);
  Bucket* bucketFor(const SourceKey& key, Bucket::Clock::time_point now);

  std::set<meshproto::Nonce> nonces_;
  std::deque<meshproto::Nonce> nonceOrder_;
  std::map<SourceKey, Bucket> sources_;
  // Sources past kMaxSources that the table cannot take yet share one.
  Bucket overflow_{kPerSourceBurst, kPerSourcePerSecond, Bucket::Clock::time_point{}};
  Bucket overall_{kOverallBurst, kOverallPerSecond, Bucket::Clock::time_point{}};
  Bucket::Clock::time_point lastPrune_{};
};

}  // namespace meshnet::quic
