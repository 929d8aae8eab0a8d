// The node's counters for its metrics, and the cheap lookup of a peer by
// name: both read the peer table under the lock without building a status.
#include "node_impl.h"

namespace meshnet {

Metrics Node::metrics() {
  Metrics m;
  Impl& n = *impl_;
  m.refused.malformed = n.refusedMalformed.load(std::memory_order_relaxed);
  m.refused.unknownPeer = n.refusedUnknownPeer.load(std::memory_order_relaxed);
  m.refused.noListener = n.refusedNoListener.load(std::memory_order_relaxed);
  m.refused.backlog = n.refusedBacklog.load(std::memory_order_relaxed);
  std::lock_guard lock(n.mu);
  m.backendState = n.state;
  m.controlOnline = n.online;
  m.peers.reserve(n.peers.size());
  for (const auto& e : n.peers) {
    PeerMetrics p;
    p.hostName = e.info().name;
    const PeerStats& s = *e.stats;
    p.rtt = std::chrono::nanoseconds(s.rttNs.load(std::memory_order_relaxed));
    p.bytesSent = s.bytesSent.load(std::memory_order_relaxed);
    p.bytesReceived = s.bytesReceived.load(std::memory_order_relaxed);
    p.streamsOpen = s.streamsOpen.load(std::memory_order_relaxed);
    p.punchAttempts = s.punchAttempts.load(std::memory_order_relaxed);
    p.punchSuccesses = s.punchSuccesses.load(std::memory_order_relaxed);
    {
      std::lock_guard statsLock(e.stats->mu);
      if (!e.stats->curAddr.empty()) {
        p.path = "direct";
      } else if (!e.stats->relay.empty()) {
        p.path = "relay";
      }
    }
    m.peers.push_back(std::move(p));
  }
  return m;
}

std::string Node::findPeer(
    const std::function<bool(const std::string& hostName, const std::string& dnsName)>& match) {
  Impl& n = *impl_;
  std::lock_guard lock(n.mu);
  for (const auto& e : n.peers) {
    if (!e.info().addrs.empty() && match(e.info().name, e.info().dnsName))
      return e.info().addrs.front();
  }
  return "";
}

}  // namespace meshnet
