/*
 * Decides which incoming probes may cost a signature check, and remembers recent nonces so that a
 * copy is recognised. An address is reduced to a fixed key, the key picks a token bucket, and a
 * check goes ahead when both that bucket and the overall one yield a token. The source table is
 * bounded: past its limit, sources not yet in it share the overflow bucket.
 */
#include "probe_guard.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace meshnet::quic {

namespace {
constexpr auto kPruneEvery = std::chrono::milliseconds(100);
}  // namespace

void ProbeGuard::take(const meshproto::Nonce& nonce) {
  if (!nonces_.insert(nonce).second) return;
  nonceOrder_.push_back(nonce);
  // The duplicate test above keeps the queue and the set in step, so the front is the oldest nonce
  // still in the set.
  if (nonceOrder_.size() > kRememberedNonces) {
    nonces_.erase(nonceOrder_.front());
    nonceOrder_.pop_front();
  }
}

ProbeGuard::SourceKey ProbeGuard::sourceOf(const net::SockAddr& a) {
  SourceKey k{};
  std::uint16_t port = 0;
  bool loopback = false;
  if (a.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    port = in6->sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      k[0] = 4;
      std::memcpy(k.data() + 1, in6->sin6_addr.s6_addr + 12, 4);
      loopback = k[1] == 127;
    } else {
      k[0] = 6;
      std::memcpy(k.data() + 1, in6->sin6_addr.s6_addr, 8);  // the /64
      loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
  } else if (a.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
    port = in->sin_port;
    k[0] = 4;
    std::memcpy(k.data() + 1, &in->sin_addr, 4);
    loopback = k[1] == 127;
  }
  // Loopback comes from this computer only, where every node is a port of
  // its own.
  if (loopback) std::memcpy(k.data() + 9, &port, 2);
  return k;
}

ProbeGuard::Bucket* ProbeGuard::bucketFor(const SourceKey& key, Bucket::Clock::time_point now) {
  if (auto it = sources_.find(key); it != sources_.end()) return &it->second;
  if (sources_.size() >= kMaxSources && now - lastPrune_ >= kPruneEvery) {
    lastPrune_ = now;
    // Sources whose budget is whole again are forgotten.
    std::erase_if(sources_, [&](const auto& s) { return s.second.full(now); });
  }
  if (sources_.size() >= kMaxSources) return &overflow_;
  return &sources_.try_emplace(key, kPerSourceBurst, kPerSourcePerSecond, now).first->second;
}

bool ProbeGuard::mayVerify(const net::SockAddr& from, std::uint64_t nowNs) {
  // The engine's clock is the steady clock in nanoseconds.
  const Bucket::Clock::time_point now{std::chrono::nanoseconds(nowNs)};
  // An exhausted source stops at its own bucket and takes nothing from the overall budget.
  return bucketFor(sourceOf(from), now)->take(now) && overall_.take(now);
}

}  // namespace meshnet::quic
