// The node's probes on its UDP socket (formats in meshproto/udp_datagrams.h):
// signed peer probes and their replies, and the probe to the control
// server's UDP port that learns this node's public endpoint.
//
// Which datagrams are probes: QUIC's fixed bit (0x40) cannot tell, because
// ngtcp2 0.12 always offers to have it greased (RFC 9287) and peers then
// clear it at random. A datagram whose first byte names a probe type and
// whose length is that type's may be a probe; if it does not decode (for a
// peer probe: to this node, from a listed peer), it is QUIC's.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "identity.h"
#include "meshproto/udp_datagrams.h"
#include "net.h"

namespace meshnet::quic {

bool mayBeProbe(std::span<const std::uint8_t> datagram);

// An address as a peer probe names it (an IPv4-mapped IPv6 address as
// IPv4); nothing for an address that is neither IPv4 nor IPv6.
std::optional<meshproto::ProbeEndpoint> probeEndpointOf(const net::SockAddr& a);

// A peer probe (or reply) from this node, signed. sentTo: where the probe
// goes, or, in a reply, the probe's own sentTo.
meshproto::Result<std::vector<std::uint8_t>> signedPeerProbe(const Identity& id,
                                                             const PublicKey& to,
                                                             const meshproto::Nonce& nonce,
                                                             const meshproto::ProbeEndpoint& sentTo,
                                                             bool reply);
// A probe for the control server, signed, with the current time.
meshproto::Result<std::vector<std::uint8_t>> signedServerProbe(const Identity& id,
                                                               const meshproto::Nonce& nonce);

meshproto::Nonce randomNonce();

// Every punch (asked for or heard of) opens with a round of probes that live
// for kOpeningHops routers: enough to leave this side's NAT, which then holds
// a mapping towards the peer's endpoint, but not to reach the peer's router.
// A router without an input firewall would take a probe in itself, and the
// conntrack entry of that would make its NAT give its own node another port
// towards this node. The full probes follow kOpeningPause later, when the
// peer has heard of the punch and opened its side the same way: each side's
// probes then come in as answers to a mapping that is already there. (A peer
// on the same network still answers the opening round.)
inline constexpr int kOpeningHops = 2;
inline constexpr std::uint64_t kOpeningPause = 150ull * 1000000;  // ns

// The probes a session sent and still waits for: each went with a nonce of
// its own to one endpoint, and only a reply from that endpoint with that
// nonce answers it, once. A probe waits kProbeAnswerWait at most, and the
// ledger holds the latest kMaxWaitingProbes. Times in ns, as the engine's
// clock.
class ProbeLedger {
 public:
  static constexpr std::uint64_t kProbeAnswerWait = 10ull * 1000000000;
  static constexpr std::size_t kMaxWaitingProbes = 256;

  void sent(const meshproto::Nonce& nonce, const meshproto::ProbeEndpoint& to, std::uint64_t now);
  // Whether a probe with this nonce to this endpoint waits for its answer.
  bool waits(const meshproto::Nonce& nonce, const meshproto::ProbeEndpoint& from,
             std::uint64_t now) const;
  // The same, and the probe no longer waits.
  bool answered(const meshproto::Nonce& nonce, const meshproto::ProbeEndpoint& from,
                std::uint64_t now);

 private:
  struct Waiting {
    meshproto::Nonce nonce;
    meshproto::ProbeEndpoint to;
    std::uint64_t sentAt;
  };
  std::vector<Waiting> waiting_;  // oldest first
};

// When the node probes the control server's UDP port: at once when the node
// is welcomed (again after a reconnect), then after 0.5 s, 1 s, 2 s ... (at
// most 8 s apart) until the server answers, and from then on every 25 s,
// which keeps the NAT's mapping open. Times in ns, as the engine's clock.
class ServerProbeSchedule {
 public:
  void restart(std::uint64_t now);
  // A probe went out at now: when the next one is due.
  void sent(std::uint64_t now);
  // The server answered the latest probe.
  void answered();
  std::uint64_t next() const { return next_; }

 private:
  std::uint64_t next_ = 0, lastSent_ = 0, gap_ = 0;
  bool answered_ = false;
};

// When this node's punch requests go out. The control server passes a few a
// second per node and drops the rest unanswered; a peer that never heard of
// a punch has not opened its NAT when this side's probes arrive, and a
// router without an input firewall takes them in and then gives its node
// another port for every new destination (the port its peers know no
// longer works). So requests go no faster than the server passes them, with
// room to spare for the way there: kBurst at once, then one every kGap; the
// probes of a punch wait for its request. Times in ns, as the engine's clock.
// One pacer serves all of a node's loops (the first loop's): the server
// counts the node's requests, not a loop's. book() may be called from any
// loop.
class PunchPacer {
 public:
  static constexpr std::uint64_t kBurst = 3;
  static constexpr std::uint64_t kGap = 300ull * 1000000;

  // A request at now: when it may go (now, or later), booked.
  std::uint64_t book(std::uint64_t now);

 private:
  std::mutex mu_;
  std::uint64_t due_ = 0;  // when the requests booked so far would all be paid off
};

}  // namespace meshnet::quic
