// The control server's metrics: counters and gauges of the network and its
// connections, and a latency histogram of store calls, rendered in the
// Prometheus text exposition format (version 0.0.4).
//
// Recording is safe from any thread: counters and gauges are relaxed
// atomics, the histogram takes a short lock. render() may run on another
// thread while the server records; each sample is read once, so a scrape
// shows every value as it was at some moment during the scrape.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "control/identity/id_token_check.h"

namespace control {

// How a node came into the network.
enum class JoinKind { JoinKey, Approval, IdToken, Count_ };

// Why a connection was refused (a small fixed set, the `reason` label).
enum class Refusal {
  BadMessage,
  BadKey,
  BadSignature,
  JoinKeyRefused,
  Removed,
  RateLimited,
  PendingFull,
  LoginTimeout,
  TooManyUnauthenticated,
  KeyInUse,
  Internal,
  KeyExpired,
  IdTokenRefused,
  KeyReplaced,
  Count_,
};

// A peer-list message: the whole list, or one change after it.
enum class PeerListKind { Full, Delta, Count_ };

// What the event loop knows at the end of each pass.
// With several servers for one network, the network's figures are this
// server's view of it (its peer directory), the connections its own.
struct NodeGauges {
  std::size_t registered = 0;  // approved nodes of the network
  std::size_t online = 0;      // of those, online on any server
  std::size_t connected = 0;   // nodes whose control connection this server holds
  std::size_t pending = 0;     // nodes waiting for approval whose connection this server holds
  std::size_t relayLinks = 0;  // relay connections signed in to this server
  std::size_t keysExpiringSoon = 0;  // registered nodes whose key expires within 7 days (or did)
};

// The position of a label value in its fixed set.
template <typename E>
constexpr std::size_t metricIndex(E e) {
  return static_cast<std::size_t>(e);
}

class Metrics {
 public:
  // The upper bounds of the store latency buckets, in seconds (+Inf follows).
  static constexpr std::array<double, 14> kStoreBuckets = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5};
  // Distinct `op` labels at most; calls of further ops count as "other".
  static constexpr std::size_t kMaxOps = 64;

  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void joined(JoinKind kind) { add(joins_[metricIndex(kind)]); }
  void refused(Refusal reason) { add(refusals_[metricIndex(reason)]); }
  // An ID token refused, by the check it failed (besides the refusal).
  void tokenRefused(TokenCheck check) { add(tokenRefusals_[metricIndex(check)]); }
  // One frame passed on to its destination, with its datagram's size.
  void relayed(std::size_t datagramBytes) {
    add(relayFrames_);
    add(relayBytes_, datagramBytes);
  }
  // Peer-list messages queued to a node (`messages` of them, deltas queued
  // together), of `bytes` bytes in all.
  void peerListQueued(PeerListKind kind, std::size_t bytes, std::size_t messages = 1) {
    add(peerLists_[metricIndex(kind)], messages);
    add(peerListBytes_[metricIndex(kind)], bytes);
  }
  void setNodes(const NodeGauges& g);
  // The access policy's version in force (0: none) and the nodes here that
  // said they applied it.
  void setPolicy(std::int64_t version, std::size_t applied) {
    policyVersion_.store(static_cast<std::uint64_t>(version), std::memory_order_relaxed);
    policyApplied_.store(applied, std::memory_order_relaxed);
  }
  // Peers that relay connections currently pass frames to, summed.
  void setRelayPairs(std::size_t pairs) { relayPairs_.store(pairs, std::memory_order_relaxed); }
  // One store call and how long it took; the shape of the store workers'
  // observer.
  void storeCall(std::string_view op, std::chrono::nanoseconds took);

  // Every family, each with HELP and TYPE lines.
  [[nodiscard]] std::string render() const;

 private:
  using Value = std::atomic<std::uint64_t>;  // a counter or a gauge
  struct Histogram;
  static void add(Value& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

  std::array<Value, metricIndex(JoinKind::Count_)> joins_{};
  std::array<Value, metricIndex(Refusal::Count_)> refusals_{};
  std::array<Value, metricIndex(TokenCheck::Count_)> tokenRefusals_{};
  std::array<Value, metricIndex(PeerListKind::Count_)> peerLists_{};
  std::array<Value, metricIndex(PeerListKind::Count_)> peerListBytes_{};
  Value relayFrames_{0};
  Value relayBytes_{0};
  Value registered_{0};
  Value online_{0};
  Value keysExpiringSoon_{0};
  Value connected_{0};
  Value pending_{0};
  Value relayLinks_{0};
  Value relayPairs_{0};
  Value policyVersion_{0};
  Value policyApplied_{0};
  mutable std::mutex storeMutex_;
  std::map<std::string, std::unique_ptr<Histogram>, std::less<>> storeCalls_;  // by op
};

}  // namespace control
