// Everything sent on the nodes' UDP sockets that is not QUIC, and on the
// control server's UDP port.
//
// A datagram whose first byte has bit 0x40 set is QUIC (both of its header
// forms set that bit); otherwise its first byte is its type:
//   0x01 ServerProbe       node -> server:
//        type | nodeKey(32) | nonce(16) | unixMillis(8, big endian) | sig(64)
//        sig: Ed25519 over "vesk-mesh server-probe\n" + the 57 bytes before it
//   0x02 ServerProbeReply  server -> node:
//        type | nonce(16, echoed) | family(1: 4 or 6) | addr(4 or 16) | port(2, BE)
//   0x03 PeerProbe         node -> node:
//        type | from(32) | to(32) | nonce(16) | sentTo(19) | sig(64)
//        sentTo: the endpoint the probe went to, as family(1: 4 or 6) |
//        addr(16: IPv4 in the first 4, the rest zero) | port(2, BE)
//   0x04 PeerProbeReply    node -> node: the same, nonce and sentTo echoed from
//        the probe (so the reply names the endpoint it answers from)
//        sig: Ed25519 over "vesk-mesh peer-probe\n" + the 100 bytes before it
// Decoders take exactly these lengths and nothing else. The sender signs
// signedBytes*() with its own key. All functions are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "meshproto/bytes.h"
#include "meshproto/result.h"

namespace meshproto {

enum class DatagramType : std::uint8_t {
  ServerProbe = 0x01,
  ServerProbeReply = 0x02,
  PeerProbe = 0x03,
  PeerProbeReply = 0x04,
};

inline constexpr std::size_t kServerProbeBytes = 1 + 32 + 16 + 8 + 64;
inline constexpr std::size_t kProbeEndpointBytes = 1 + 16 + 2;
inline constexpr std::size_t kPeerProbeBytes = 1 + 32 + 32 + 16 + kProbeEndpointBytes + 64;

[[nodiscard]] constexpr bool isQuicDatagram(std::uint8_t first) {
  return (first & 0x40) != 0;
}

struct ServerProbe {
  PublicKey nodeKey{};
  Nonce nonce{};
  std::uint64_t unixMillis = 0;
  Signature sig{};
};

struct ServerProbeReply {
  Nonce nonce{};
  // The source address the server saw: family 4 uses the first 4 bytes.
  int family = 4;
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
};

// A UDP endpoint as a peer probe names it: family 4 uses the first 4 bytes
// of addr and leaves the others zero.
struct ProbeEndpoint {
  std::uint8_t family = 4;
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  bool operator==(const ProbeEndpoint&) const = default;
};

struct PeerProbe {
  bool reply = false;  // PeerProbeReply
  PublicKey from{};
  PublicKey to{};
  Nonce nonce{};
  ProbeEndpoint sentTo{};
  Signature sig{};
};

[[nodiscard]] Result<ServerProbe> decodeServerProbe(std::span<const std::uint8_t> datagram);
[[nodiscard]] std::vector<std::uint8_t> encodeServerProbe(const ServerProbe& probe);
[[nodiscard]] std::string signedBytesServerProbe(const ServerProbe& probe);
[[nodiscard]] bool verifyServerProbe(const ServerProbe& probe);

[[nodiscard]] Result<ServerProbeReply> decodeServerProbeReply(
    std::span<const std::uint8_t> datagram);
[[nodiscard]] std::vector<std::uint8_t> encodeServerProbeReply(const ServerProbeReply& reply);
// The observed address as "IP:PORT" (IPv6 in brackets).
[[nodiscard]] std::string endpointOf(const ServerProbeReply& reply);

// Either PeerProbe or PeerProbeReply (the reply flag says which).
[[nodiscard]] Result<PeerProbe> decodePeerProbe(std::span<const std::uint8_t> datagram);
[[nodiscard]] std::vector<std::uint8_t> encodePeerProbe(const PeerProbe& probe);
[[nodiscard]] std::string signedBytesPeerProbe(const PeerProbe& probe);
[[nodiscard]] bool verifyPeerProbe(const PeerProbe& probe);

}  // namespace meshproto
