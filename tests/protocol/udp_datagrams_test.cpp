// The UDP datagrams: exact bytes, signatures, and what decoders refuse.
#include "meshproto/udp_datagrams.h"

#include <gtest/gtest.h>

#include "test_keys.h"

namespace meshproto {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
  std::array<std::uint8_t, N> a{};
  a.fill(v);
  return a;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The parentheses matter: they ask for n copies of v, while braces would mean a list of two
// elements.
Bytes repeat(std::size_t n, std::uint8_t v) {
  return Bytes(n, v);
}

TEST(ServerProbe, EncodesItsFieldsInOrderWithBigEndianTime) {
  // Each field has its own fill, so a field written in the wrong place shows up. The ascending
  // time bytes show the byte order. The datagram is 1 + 32 + 16 + 8 + 64 = 121 bytes long.
  ServerProbe p{filled<32>(0xaa), filled<16>(0xbb), 0x0102030405060708, filled<64>(0xcc)};
  Bytes want = concat(
      {{0x01}, repeat(32, 0xaa), repeat(16, 0xbb), {1, 2, 3, 4, 5, 6, 7, 8}, repeat(64, 0xcc)});
  EXPECT_EQ(encodeServerProbe(p), want);
  auto back = decodeServerProbe(want);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->unixMillis, 0x0102030405060708u);
  EXPECT_EQ(back->nodeKey, p.nodeKey);
  EXPECT_EQ(back->sig, p.sig);
  // The signature covers a fixed heading and then the encoded datagram without its last 64 bytes,
  // the signature itself, which leaves 57 bytes.
  EXPECT_EQ(signedBytesServerProbe(p),
            "vesk-mesh server-probe\n" + std::string(want.begin(), want.end() - 64));
}

TEST(ServerProbe, VerifiesOnlyTheSignatureOfItsOwnKeyOverItsOwnBytes) {
  prototest::TestKey key, other;
  ServerProbe p{key.pub(), filled<16>(7), 1234, {}};
  // The signature field is still zero here, which does no harm because the signed bytes leave it
  // out. Each later change is made on a copy that keeps this signature, so a check fails on the
  // changed field alone.
  p.sig = key.sign(signedBytesServerProbe(p));
  EXPECT_TRUE(verifyServerProbe(p));
  ServerProbe later = p;
  later.unixMillis += 1;
  EXPECT_FALSE(verifyServerProbe(later));
  ServerProbe claimed = p;
  claimed.nodeKey = other.pub();
  EXPECT_FALSE(verifyServerProbe(claimed));
}

TEST(PeerProbe, ProbeAndReplyDifferOnlyInTheTypeByte) {
  prototest::TestKey from;
  PeerProbe p{false, from.pub(), filled<32>(0x22), filled<16>(0x33), {4, {192, 0, 2, 7}, 0x1234},
              {}};
  p.sig = from.sign(signedBytesPeerProbe(p));
  Bytes probe = encodePeerProbe(p);
  // The iterator arithmetic below needs the full length, so a wrong size must end the test here.
  ASSERT_EQ(probe.size(), kPeerProbeBytes);
  EXPECT_EQ(probe[0], 0x03);
  EXPECT_TRUE(std::equal(probe.begin() + 1, probe.begin() + 33, p.from.begin()));
  EXPECT_TRUE(std::equal(probe.begin() + 33, probe.begin() + 65, p.to.begin()));
  // The endpoint starts at 1 + 32 + 32 + 16 = 81 and takes 19 bytes: family, a 16-byte address and
  // the port. An IPv4 address fills the first 4 address bytes and zeros the other 12, so the
  // length is the same for both families.
  EXPECT_EQ(Bytes(probe.begin() + 81, probe.begin() + 100),
            concat({{4, 192, 0, 2, 7}, repeat(12, 0), {0x12, 0x34}}));
  auto decoded = decodePeerProbe(probe);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->reply);
  EXPECT_EQ(decoded->sentTo, p.sentTo);
  EXPECT_TRUE(verifyPeerProbe(*decoded));
  // The endpoint is signed: the probe answers for that path only.
  PeerProbe elsewhere = p;
  elsewhere.sentTo.port += 1;
  EXPECT_FALSE(verifyPeerProbe(elsewhere));

  PeerProbe r = p;
  r.reply = true;
  EXPECT_EQ(encodePeerProbe(r)[0], 0x04);
  // The type is signed too: a probe's signature does not make a reply.
  EXPECT_FALSE(verifyPeerProbe(r));
  r.sig = from.sign(signedBytesPeerProbe(r));
  EXPECT_TRUE(verifyPeerProbe(*decodePeerProbe(encodePeerProbe(r))));
}

TEST(ServerProbeReply, CarriesIPv4AndIPv6Endpoints) {
  // A reply does not pad as a peer probe does: an IPv4 address takes 4 bytes, making 24 in all,
  // and an IPv6 address takes 16, making 36. The port 0x1f90 is 31 * 256 + 144 = 8080.
  ServerProbeReply v4{filled<16>(9), 4, {192, 0, 2, 7}, 0x1f90};
  Bytes want4 = concat({{0x02}, repeat(16, 9), {4, 192, 0, 2, 7, 0x1f, 0x90}});
  EXPECT_EQ(encodeServerProbeReply(v4), want4);
  EXPECT_EQ(endpointOf(*decodeServerProbeReply(want4)), "192.0.2.7:8080");

  ServerProbeReply v6{filled<16>(9), 6, {0x20, 0x01, 0x0d, 0xb8}, 443};
  v6.addr[15] = 1;
  Bytes enc6 = encodeServerProbeReply(v6);
  EXPECT_EQ(enc6.size(), 1u + 16 + 1 + 16 + 2);
  EXPECT_EQ(endpointOf(*decodeServerProbeReply(enc6)), "[2001:db8::1]:443");
}

TEST(Datagrams, DecodersRefuseWrongTypesAndLengths) {
  Bytes probe = encodeServerProbe(ServerProbe{});
  Bytes peer = encodePeerProbe(PeerProbe{false, {}, {}, {}, {6, {0x20, 0x01}, 53}, {}});
  auto peerWith = [&](std::size_t at, std::uint8_t v) {
    Bytes b = peer;
    b[at] = v;
    return b;
  };
  Bytes peerV4 = encodePeerProbe(PeerProbe{false, {}, {}, {}, {4, {127, 0, 0, 1}, 443}, {}});
  // Offset 86 is the first padding byte after the family at 81 and the four address bytes. A
  // nonzero value there must be refused, so an IPv4 endpoint has one encoding.
  peerV4[81 + 1 + 4] = 1;  // past the IPv4 address
  Bytes reply = encodeServerProbeReply(ServerProbeReply{{}, 4, {127, 0, 0, 1}, 1});
  // These helpers take the bytes by value, so the datagrams they start from stay whole for the
  // other rows.
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  auto plus = [](Bytes b) {
    b.push_back(0);
    return b;
  };
  Bytes badFamily = reply;
  // The family follows the type byte and the 16 bytes after it, at offset 17. In the next copy,
  // clearing the last byte turns port 1 into port 0.
  badFamily[17] = 5;
  Bytes zeroPort = reply;
  zeroPort[zeroPort.size() - 1] = 0;
  struct Case {
    const char* name;
    Bytes bytes;
    int decoder;  // 0 server probe, 1 reply, 2 peer probe
    const char* error;
  };
  // The type is checked before the length, so the single byte 0x40 is "not a peer probe" and not a
  // short one. A reply cut to 18 bytes still has its family and fails on length; cut to 10, it
  // ends before the family.
  const Case cases[] = {
      {"empty", {}, 0, "not a server probe"},
      {"short probe", cut(probe, 120), 0, "a server probe has 121 bytes"},
      {"long probe", plus(probe), 0, "a server probe has 121 bytes"},
      {"peer probe as server probe", peer, 0, "not a server probe"},
      {"quic byte", {0x40}, 2, "not a peer probe"},
      {"short peer probe", cut(peer, 163), 2, "a peer probe has 164 bytes"},
      {"long peer probe", plus(peer), 2, "a peer probe has 164 bytes"},
      {"peer probe of family 5", peerWith(81, 5), 2, "peer probe: family must be 4 or 6"},
      {"peer probe to port 0", peerWith(99, 0), 2, "peer probe: port 0"},
      {"peer probe with a padded IPv4 address", peerV4, 2,
       "peer probe: an IPv4 address pads with zeros"},
      {"reply without address", cut(reply, 18), 1, "server probe reply: wrong length"},
      {"reply of family 5", badFamily, 1, "server probe reply: family must be 4 or 6"},
      {"reply to port 0", zeroPort, 1, "server probe reply: port 0"},
      {"reply too short", cut(reply, 10), 1, "server probe reply too short"},
  };
  for (const Case& c : cases) {
    // The error is read without asking whether decoding failed, so a row may only hold bytes that
    // its decoder refuses.
    std::string error = c.decoder == 0   ? decodeServerProbe(c.bytes).error().message
                        : c.decoder == 1 ? decodeServerProbeReply(c.bytes).error().message
                                         : decodePeerProbe(c.bytes).error().message;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(Datagrams, QuicPacketsAreToldApartByTheFixedBit) {
  EXPECT_TRUE(isQuicDatagram(0xc0));  // long header
  EXPECT_TRUE(isQuicDatagram(0x40));  // short header
  // The bit is 0x40, set in both QUIC forms above and clear in the type bytes 1 to 4. A new
  // datagram type must keep it clear, or it would be taken for QUIC.
  for (std::uint8_t t = 1; t <= 4; ++t) EXPECT_FALSE(isQuicDatagram(t));
}

}  // namespace
}  // namespace meshproto
