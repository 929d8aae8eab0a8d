// Peer probes on the UDP socket (the datagrams that are not QUIC): a signed
// probe from one node to another and its signed reply, which echoes the
// probe's nonce. A reply proves that datagrams pass both ways between the
// two endpoints.
//
//   type(1: 3 probe, 4 reply) | from(32) | to(32) | nonce(16) | sig(64)
//   sig = Ed25519 by `from` over "vesk-mesh peer-probe\n" + the 81 bytes before it
//
// Stands in for the shared protocol library's codec until it lands.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "identity.h"
#include "meshnet/result.h"

namespace meshnet::quic {

using Nonce = std::array<std::uint8_t, 16>;

struct PeerProbe {
  bool reply = false;
  PublicKey from{}, to{};
  Nonce nonce{};
};

// Whether a datagram may be a probe: its first byte names a probe type and
// its length fits. QUIC's fixed bit (0x40) cannot tell them apart: ngtcp2
// 0.12 always offers to have it greased (RFC 9287), so peers clear it at
// random. A datagram that may be a probe but does not verify is QUIC's.
bool mayBeProbe(std::span<const std::uint8_t> datagram);

// The signed datagram of p, signed by id (whose key must be p.from).
Result<std::vector<std::uint8_t>> encodeSignedPeerProbe(const PeerProbe& p, const Identity& id);
// Parses and checks the signature against p.from; fails on anything else.
Result<PeerProbe> decodeVerifiedPeerProbe(std::span<const std::uint8_t> datagram);

}  // namespace meshnet::quic
