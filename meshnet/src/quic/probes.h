// The node's probes on its UDP socket (formats in meshproto/udp_datagrams.h):
// signed peer probes and their replies, and the probe to the control
// server's UDP port that learns this node's public endpoint.
//
// Which datagrams are probes: QUIC's fixed bit (0x40) cannot tell, because
// ngtcp2 0.12 always offers to have it greased (RFC 9287) and peers then
// clear it at random. A datagram whose first byte names a probe type and
// whose length is that type's may be a probe; if it does not decode and
// verify, it is QUIC's.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "identity.h"
#include "meshproto/udp_datagrams.h"

namespace meshnet::quic {

bool mayBeProbe(std::span<const std::uint8_t> datagram);

// A peer probe (or reply) from this node, signed.
Result<std::vector<std::uint8_t>> signedPeerProbe(const Identity& id, const PublicKey& to,
                                                  const meshproto::Nonce& nonce, bool reply);
// A probe for the control server, signed, with the current time.
Result<std::vector<std::uint8_t>> signedServerProbe(const Identity& id,
                                                    const meshproto::Nonce& nonce);

meshproto::Nonce randomNonce();

}  // namespace meshnet::quic
