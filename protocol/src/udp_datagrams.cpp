/*
 * Encodes and decodes the UDP probes by which a node learns its outside address and reaches its
 * peers, and builds and checks their signatures. Each datagram starts with a type byte, followed
 * by fixed fields with numbers in big-endian order. The decoders check type and length first,
 * since the helpers that consume fields do no bounds checks. Decoding does not check a signature:
 * the caller runs the verify function on the result. Signed bytes are made by encoding the probe
 * again, so encoder and decoder must agree byte for byte.
 */
#include "meshproto/udp_datagrams.h"

#include <arpa/inet.h>

#include <algorithm>

#include "meshproto/address_text.h"

namespace meshproto {

namespace {

// Put in front of the signed bytes, so a signature made for one kind of probe does not verify as
// the other. Changing either text breaks agreement with every peer that still uses the old one.
constexpr std::string_view kServerProbeContext = "vesk-mesh server-probe\n";
constexpr std::string_view kPeerProbeContext = "vesk-mesh peer-probe\n";

template <std::size_t N>
void put(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}

// Copies N bytes and moves the span past them. The caller must have checked the length, and the
// order of the calls is the field order on the wire.
template <std::size_t N>
void take(std::span<const std::uint8_t>& in, std::array<std::uint8_t, N>& a) {
  std::copy_n(in.begin(), N, a.begin());
  in = in.subspan(N);
}

// The view points into the vector and must not outlive it.
std::string_view textOf(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), n);
}

std::string_view textOf(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// An empty datagram counts as type 0, so its first byte is not read.
std::uint8_t typeOf(std::span<const std::uint8_t> d) {
  return d.empty() ? 0 : d[0];
}

// Writes 19 bytes for either family: family, 16 address bytes, port. An IPv4 address is padded
// with zeros; port 443 becomes 1, 187.
void putEndpoint(std::vector<std::uint8_t>& out, const ProbeEndpoint& e) {
  out.push_back(e.family == 6 ? 6 : 4);
  std::size_t addrBytes = e.family == 6 ? 16 : 4;
  for (std::size_t i = 0; i < 16; ++i) out.push_back(i < addrBytes ? e.addr[i] : 0);
  out.push_back(static_cast<std::uint8_t>(e.port >> 8));
  out.push_back(static_cast<std::uint8_t>(e.port & 0xff));
}

Result<ProbeEndpoint> takeEndpoint(std::span<const std::uint8_t>& in) {
  ProbeEndpoint e;
  e.family = in[0];
  if (e.family != 4 && e.family != 6) return fail("peer probe: family must be 4 or 6");
  std::copy_n(in.begin() + 1, 16, e.addr.begin());
  // putEndpoint writes zeros here, so a decoded endpoint encodes back to the same bytes, which the
  // signature check needs.
  if (e.family == 4 && std::any_of(e.addr.begin() + 4, e.addr.end(), [](auto b) { return b; })) {
    return fail("peer probe: an IPv4 address pads with zeros");
  }
  e.port = static_cast<std::uint16_t>((in[17] << 8) | in[18]);
  if (e.port == 0) return fail("peer probe: port 0");
  in = in.subspan(kProbeEndpointBytes);
  return e;
}

}  // namespace

Result<ServerProbe> decodeServerProbe(std::span<const std::uint8_t> d) {
  if (typeOf(d) != static_cast<std::uint8_t>(DatagramType::ServerProbe)) {
    return fail("not a server probe");
  }
  // Type 1, key 32, nonce 16, time 8 and signature 64 bytes make 121.
  if (d.size() != kServerProbeBytes) return fail("a server probe has 121 bytes");
  ServerProbe p;
  auto in = d.subspan(1);
  take(in, p.nodeKey);
  take(in, p.nonce);
  for (int i = 0; i < 8; ++i) p.unixMillis = (p.unixMillis << 8) | in[static_cast<std::size_t>(i)];
  in = in.subspan(8);
  take(in, p.sig);
  return p;
}

std::vector<std::uint8_t> encodeServerProbe(const ServerProbe& p) {
  std::vector<std::uint8_t> out;
  out.reserve(kServerProbeBytes);
  out.push_back(static_cast<std::uint8_t>(DatagramType::ServerProbe));
  put(out, p.nodeKey);
  put(out, p.nonce);
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(p.unixMillis >> shift));
  }
  put(out, p.sig);
  return out;
}

// The signature is the last 64 bytes, so cutting them off leaves 57 signed bytes, and p.sig may
// hold anything while signing.
std::string signedBytesServerProbe(const ServerProbe& p) {
  auto bytes = encodeServerProbe(p);
  return std::string(kServerProbeContext) + std::string(textOf(bytes, kServerProbeBytes - 64));
}

// Shows that the sender holds the key named in the probe. Whether that key is known, and whether
// the time is recent, is for the caller to decide.
bool verifyServerProbe(const ServerProbe& p) {
  return ed25519Verify(textOf(p.nodeKey), signedBytesServerProbe(p), textOf(p.sig));
}

Result<ServerProbeReply> decodeServerProbeReply(std::span<const std::uint8_t> d) {
  if (typeOf(d) != static_cast<std::uint8_t>(DatagramType::ServerProbeReply)) {
    return fail("not a server probe reply");
  }
  // Type, nonce and family take 1 + 16 + 1 bytes; the family must be readable before the exact
  // length is known.
  if (d.size() < 18) return fail("server probe reply too short");
  ServerProbeReply r;
  auto in = d.subspan(1);
  take(in, r.nonce);
  std::uint8_t family = in[0];
  std::size_t addrBytes = family == 4 ? 4 : family == 6 ? 16 : 0;
  if (addrBytes == 0) return fail("server probe reply: family must be 4 or 6");
  // Exact, so trailing bytes are refused: 24 bytes in all for IPv4, 36 for IPv6.
  if (in.size() != 1 + addrBytes + 2) return fail("server probe reply: wrong length");
  r.family = family;
  std::copy_n(in.begin() + 1, addrBytes, r.addr.begin());
  r.port = static_cast<std::uint16_t>((in[1 + addrBytes] << 8) | in[2 + addrBytes]);
  if (r.port == 0) return fail("server probe reply: port 0");
  return r;
}

std::vector<std::uint8_t> encodeServerProbeReply(const ServerProbeReply& r) {
  std::vector<std::uint8_t> out;
  // Room for the longest reply (IPv6) up front, as the other encoders do: one
  // allocation, and GCC 12 at -O3 otherwise reports -Warray-bounds in the
  // growth path of vector::insert, a false positive of that compiler.
  out.reserve(1 + r.nonce.size() + 1 + r.addr.size() + 2);
  out.push_back(static_cast<std::uint8_t>(DatagramType::ServerProbeReply));
  put(out, r.nonce);
  std::size_t addrBytes = r.family == 6 ? 16 : 4;
  out.push_back(r.family == 6 ? 6 : 4);
  out.insert(out.end(), r.addr.begin(), r.addr.begin() + static_cast<std::ptrdiff_t>(addrBytes));
  out.push_back(static_cast<std::uint8_t>(r.port >> 8));
  out.push_back(static_cast<std::uint8_t>(r.port & 0xff));
  return out;
}

std::string endpointOf(const ServerProbeReply& r) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(r.family == 6 ? AF_INET6 : AF_INET, r.addr.data(), text, sizeof text);
  return joinEndpoint(text, r.port);
}

// Probe and reply share one layout and differ in the type byte, which becomes the reply flag.
Result<PeerProbe> decodePeerProbe(std::span<const std::uint8_t> d) {
  std::uint8_t type = typeOf(d);
  bool reply = type == static_cast<std::uint8_t>(DatagramType::PeerProbeReply);
  if (!reply && type != static_cast<std::uint8_t>(DatagramType::PeerProbe)) {
    return fail("not a peer probe");
  }
  if (d.size() != kPeerProbeBytes) return fail("a peer probe has 164 bytes");
  PeerProbe p;
  p.reply = reply;
  auto in = d.subspan(1);
  take(in, p.from);
  take(in, p.to);
  take(in, p.nonce);
  auto sentTo = takeEndpoint(in);
  if (!sentTo) return std::unexpected(sentTo.error());
  p.sentTo = *sentTo;
  take(in, p.sig);
  return p;
}

std::vector<std::uint8_t> encodePeerProbe(const PeerProbe& p) {
  std::vector<std::uint8_t> out;
  out.reserve(kPeerProbeBytes);
  out.push_back(
      static_cast<std::uint8_t>(p.reply ? DatagramType::PeerProbeReply : DatagramType::PeerProbe));
  put(out, p.from);
  put(out, p.to);
  put(out, p.nonce);
  putEndpoint(out, p.sentTo);
  put(out, p.sig);
  return out;
}

// The type byte is among the signed bytes, so a signed probe cannot be passed off as a reply.
std::string signedBytesPeerProbe(const PeerProbe& p) {
  auto bytes = encodePeerProbe(p);
  return std::string(kPeerProbeContext) + std::string(textOf(bytes, kPeerProbeBytes - 64));
}

bool verifyPeerProbe(const PeerProbe& p) {
  return ed25519Verify(textOf(p.from), signedBytesPeerProbe(p), textOf(p.sig));
}

}  // namespace meshproto
