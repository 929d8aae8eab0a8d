#include "mesh/serve/node_metrics.h"

#include "meshproto/prometheus_text.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace mesh {

namespace {

class exposition : public meshproto::PrometheusText {
 public:
  exposition() : PrometheusText("vesk_mesh_") {}
};

std::string seconds(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(d.count()) / 1e9);
  return buf;
}

template <typename Get>
void perPeer(exposition& e, const meshnet::Metrics& m, std::string_view name, std::string_view type,
             std::string_view help, Get get) {
  e.family(name, type, help);
  for (const auto& p : m.peers) {
    e.sample(name, {"peer", p.hostName}, get(p));
  }
}

}  // namespace

std::string renderNodeMetrics(const meshnet::Metrics& m) {
  exposition e;
  e.family("control_connected", "gauge",
           "1 while the node is logged in on the control server, else 0");
  e.sample("control_connected", {}, m.controlOnline ? "1" : "0");
  e.family("state", "gauge", "the node's state: 1 for the current one");
  for (std::string_view s :
       {"NoState", "NeedsLogin", "NeedsApproval", "Starting", "Running", "Stopped"}) {
    e.sample("state", {"state", s}, m.backendState == s ? "1" : "0");
  }

  e.family("peer_path", "gauge",
           "1 for the path the session to the peer uses (direct or relay); 0 for both "
           "before any session");
  for (const auto& p : m.peers) {
    for (std::string_view path : {"direct", "relay"}) {
      e.sample("peer_path", {"peer", p.hostName, "path", path}, p.path == path ? "1" : "0");
    }
  }
  e.family("peer_rtt_seconds", "gauge",
           "the smoothed round trip of the session to the peer, once one has been measured");
  for (const auto& p : m.peers) {
    if (p.rtt.count() > 0) {
      e.sample("peer_rtt_seconds", {"peer", p.hostName}, seconds(p.rtt));
    }
  }
  auto u = [](std::uint64_t v) { return std::to_string(v); };
  perPeer(e, m, "peer_sent_bytes_total", "counter", "stream bytes written to the peer",
          [&](const meshnet::PeerMetrics& p) { return u(p.bytesSent); });
  perPeer(e, m, "peer_received_bytes_total", "counter", "stream bytes received from the peer",
          [&](const meshnet::PeerMetrics& p) { return u(p.bytesReceived); });
  perPeer(e, m, "peer_streams_open", "gauge", "streams to and from the peer open now",
          [](const meshnet::PeerMetrics& p) { return std::to_string(p.streamsOpen); });
  perPeer(e, m, "peer_punch_attempts_total", "counter",
          "rounds of probing the peer's direct endpoints (hole punching)",
          [&](const meshnet::PeerMetrics& p) { return u(p.punchAttempts); });
  perPeer(e, m, "peer_punch_successes_total", "counter",
          "times a session to the peer went onto a direct path",
          [&](const meshnet::PeerMetrics& p) { return u(p.punchSuccesses); });

  e.family("streams_refused_total", "counter", "streams that peers opened and this node refused");
  const std::array<std::pair<std::string_view, std::uint64_t>, 4> refused = {{
      {"malformed", m.refused.malformed},
      {"unknown_peer", m.refused.unknownPeer},
      {"no_listener", m.refused.noListener},
      {"backlog", m.refused.backlog},
  }};
  for (const auto& [reason, n] : refused) {
    e.sample("streams_refused_total", {"reason", reason}, u(n));
  }
  return e.take();
}

}  // namespace mesh
