/*
 * Keeps the server's figures in memory and writes them out as Prometheus text. Counters and gauges
 * are relaxed atomics that render() reads one by one, while store latencies sit in one histogram
 * per operation in a map under storeMutex_. storeCall() puts a call in a single bucket, and
 * render() adds the buckets up into the cumulative form the format asks for. Label texts are found
 * by enum position, so the tables here must follow the enums in the header.
 */
#include "control/metrics/metrics.h"

#include "meshproto/prometheus_text.h"

#include <charconv>
#include <span>

namespace control {

namespace {

// Given to the writer once, so the families in render() are named without it.
constexpr std::string_view kPrefix = "vesk_control_";

// The label values, in the order of their enums.
constexpr std::array<std::string_view, 3> kJoinKinds = {"join_key", "approval", "id_token"};
// Position decides the label: Refusal::JoinKeyRefused is 3 and so counts under "join_key_refused".
// Swapping two entries still compiles but files the counts under the wrong reason.
constexpr std::array<std::string_view, 14> kReasons = {
    "bad_message",      "bad_key",       "bad_signature",
    "join_key_refused", "removed",       "rate_limited",
    "pending_full",     "login_timeout", "too_many_unauthenticated",
    "key_in_use",       "internal",      "key_expired",
    "id_token_refused", "key_replaced"};
constexpr std::array<std::string_view, 2> kPeerListKinds = {"full", "delta"};
// Count_ comes last in each enum and so equals the number of real values; a value added without
// its label stops the build here. The order is not checked.
static_assert(kJoinKinds.size() == static_cast<std::size_t>(JoinKind::Count_));
static_assert(kReasons.size() == static_cast<std::size_t>(Refusal::Count_));
static_assert(kPeerListKinds.size() == static_cast<std::size_t>(PeerListKind::Count_));

// Fixed notation gives the shortest plain decimal whatever the locale, so 0.00025 becomes
// "0.00025" and 1.0 becomes "1". A value too long for the buffer comes out as "NaN".
std::string number(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

// Writes families of the exposition: the HELP and TYPE lines once, then the
// family's samples.
class Exposition : public meshproto::PrometheusText {
 public:
  Exposition() : PrometheusText(kPrefix) {}
  using PrometheusText::sample;
  // This overload would hide the base class's text-valued one, which the using line keeps
  // callable; it formats the count and passes it on there.
  void sample(std::string_view name, std::span<const std::string_view> labels, std::uint64_t v) {
    sample(name, labels, std::to_string(v));
  }
  // One sample per label value of a fixed set.
  template <std::size_t N, typename Values>
  void labelled(std::string_view name, std::string_view label,
                const std::array<std::string_view, N>& names, const Values& values) {
    // Values must have at least N elements in the order of the names, since the index alone ties a
    // count to its label.
    for (std::size_t i = 0; i < N; ++i) {
      std::array<std::string_view, 2> l = {label, names[i]};
      sample(name, l, values[i].load(std::memory_order_relaxed));
    }
  }
};

std::uint64_t read(const std::atomic<std::uint64_t>& v) {
  return v.load(std::memory_order_relaxed);
}

}  // namespace

// Plain integers suffice because both storeCall() and render() hold storeMutex_ while they touch
// one.
struct Metrics::Histogram {
  std::array<std::uint64_t, kStoreBuckets.size()> buckets{};  // not cumulative
  std::uint64_t count = 0;
  std::chrono::nanoseconds sum{0};
};

Metrics::Metrics() = default;
// Defined here because the map's unique_ptrs need the complete Histogram to delete it, and the
// header only declares it.
Metrics::~Metrics() = default;

// Each gauge is stored on its own, so a scrape during this call may show some new values beside
// old ones.
void Metrics::setNodes(const NodeGauges& g) {
  registered_.store(g.registered, std::memory_order_relaxed);
  online_.store(g.online, std::memory_order_relaxed);
  connected_.store(g.connected, std::memory_order_relaxed);
  pending_.store(g.pending, std::memory_order_relaxed);
  relayLinks_.store(g.relayLinks, std::memory_order_relaxed);
  keysExpiringSoon_.store(g.keysExpiringSoon, std::memory_order_relaxed);
}

void Metrics::storeCall(std::string_view op, std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  // Bounds are inclusive: 0.3 s passes 0.25 and stops at index 11 (0.5), while exactly 0.25 s
  // stays at index 10. Anything above 2.5 s ends at 14, one past the last bucket.
  std::size_t bucket = 0;
  while (bucket < kStoreBuckets.size() && seconds > kStoreBuckets[bucket]) ++bucket;
  std::lock_guard lock(storeMutex_);
  // The map's transparent comparison looks up the string_view directly; a std::string is built
  // only for a new entry.
  auto it = storeCalls_.find(op);
  if (it == storeCalls_.end()) {
    // Caps the number of series that op names can create. try_emplace makes the "other" entry the
    // first time and finds it after that.
    if (storeCalls_.size() >= kMaxOps) op = "other";
    it = storeCalls_.try_emplace(std::string(op), std::make_unique<Histogram>()).first;
  }
  Histogram& h = *it->second;
  // A call slower than the last bound is in no bucket; only the count and the sum hold it.
  if (bucket < h.buckets.size()) ++h.buckets[bucket];
  ++h.count;
  h.sum += took;
}

std::string Metrics::render() const {
  Exposition e;
  e.family("nodes_registered", "gauge",
           "Nodes registered in the network (approved), as this server sees it.");
  e.sample("nodes_registered", {}, read(registered_));
  e.family("nodes_online", "gauge",
           "Registered nodes online on any server of the network, as this server sees it.");
  e.sample("nodes_online", {}, read(online_));
  e.family("nodes_connected", "gauge", "Nodes whose control connection this server holds.");
  e.sample("nodes_connected", {}, read(connected_));
  e.family("nodes_pending", "gauge",
           "Nodes waiting for approval whose connection this server holds.");
  e.sample("nodes_pending", {}, read(pending_));
  e.family("node_keys_expiring", "gauge",
           "Registered nodes whose key expires within 7 days or has expired, as this server "
           "last read them.");
  e.sample("node_keys_expiring", {}, read(keysExpiringSoon_));

  e.family("policy_version", "gauge",
           "The version of the network's access policy in force (0: the network has none).");
  e.sample("policy_version", {}, read(policyVersion_));
  e.family("policy_nodes_applied", "gauge",
           "Nodes whose control connection this server holds that applied the policy in force.");
  e.sample("policy_nodes_applied", {}, read(policyApplied_));

  e.family("joins_total", "counter", "Nodes that joined the network, by how.");
  e.labelled("joins_total", "kind", kJoinKinds, joins_);
  e.family("logins_refused_total", "counter", "Connections refused, by reason.");
  e.labelled("logins_refused_total", "reason", kReasons, refusals_);
  e.family("id_token_refusals_total", "counter", "ID tokens refused, by the check they failed.");
  e.labelled("id_token_refusals_total", "reason", kTokenCheckNames, tokenRefusals_);

  e.family("relay_frames_total", "counter",
           "Datagram frames the relay passed on to nodes connected here (a frame from a node "
           "of another server counts here, not there).");
  e.sample("relay_frames_total", {}, read(relayFrames_));
  e.family("relay_bytes_total", "counter", "Datagram bytes of the frames in relay_frames_total.");
  e.sample("relay_bytes_total", {}, read(relayBytes_));
  e.family("relay_sessions", "gauge", "Relay connections signed in to this server.");
  e.sample("relay_sessions", {}, read(relayLinks_));
  e.family("relay_pairs", "gauge", "Peers that the relay connections pass frames to, summed.");
  e.sample("relay_pairs", {}, read(relayPairs_));

  e.family("peer_list_messages_total", "counter", "Peer-list messages queued to nodes, by kind.");
  e.labelled("peer_list_messages_total", "kind", kPeerListKinds, peerLists_);
  e.family("peer_list_bytes_total", "counter", "Bytes of the peer-list messages queued, by kind.");
  e.labelled("peer_list_bytes_total", "kind", kPeerListKinds, peerListBytes_);

  e.family("store_call_seconds", "histogram", "How long store calls took, by operation.");
  // Taken only now, as the values above are atomics. It is held to the end, so storeCall() waits
  // while the histograms are written.
  std::lock_guard lock(storeMutex_);
  for (const auto& [op, h] : storeCalls_) {
    std::uint64_t cumulative = 0;
    // Runs one step past the bounds for "+Inf". With 2 calls in the first bucket, 1 in the second
    // and 1 above 2.5 s, the samples read 2, 3, 3 and so on, then 4 for "+Inf".
    for (std::size_t i = 0; i <= kStoreBuckets.size(); ++i) {
      std::string le = "+Inf";
      if (i < kStoreBuckets.size()) {
        cumulative += h->buckets[i];
        le = number(kStoreBuckets[i]);
      } else {
        // The total, not the running sum, because calls above the last bound are missing from the
        // buckets.
        cumulative = h->count;
      }
      std::array<std::string_view, 4> labels = {"op", op, "le", le};
      e.sample("store_call_seconds_bucket", labels, cumulative);
    }
    std::array<std::string_view, 2> labels = {"op", op};
    e.sample("store_call_seconds_sum", labels,
             number(std::chrono::duration<double>(h->sum).count()));
    e.sample("store_call_seconds_count", labels, h->count);
  }
  return e.take();
}

}  // namespace control
