/*
 * Builds and checks signed peer probes as fixed-size datagrams. Encoding lays out the body at
 * fixed offsets, signs it behind a context string and appends the signature. Decoding reads the
 * same offsets and returns the probe only if the signature verifies under the sender key it
 * carries.
 */
#include "probe_codec.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace meshnet::quic {

namespace {

// The body is 81 bytes, so a whole datagram is 145 and the signature starts at offset 81.
constexpr std::size_t kBody = 1 + 32 + 32 + 16;
constexpr std::size_t kSig = 64;
constexpr char kContext[] = "vesk-mesh peer-probe\n";

// Reads exactly kBody bytes whatever the span's length, so a full datagram may be passed; a
// shorter span would be overrun.
std::string signedBytes(std::span<const std::uint8_t> body) {
  return std::string(kContext) + std::string(reinterpret_cast<const char*>(body.data()), kBody);
}

bool verify(const PublicKey& key, const std::string& msg, const std::uint8_t* sig) {
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pk) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named and the message is verified in one call.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
            EVP_DigestVerify(ctx, sig, kSig, reinterpret_cast<const unsigned char*>(msg.data()),
                             msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pk);
  return ok;
}

}  // namespace

bool mayBeProbe(std::span<const std::uint8_t> d) {
  return !d.empty() && (d[0] == 3 || d[0] == 4) && d.size() == kBody + kSig;
}

Result<std::vector<std::uint8_t>> encodeSignedPeerProbe(const PeerProbe& p, const Identity& id) {
  std::vector<std::uint8_t> out(kBody);
  out[0] = p.reply ? 4 : 3;
  std::memcpy(out.data() + 1, p.from.data(), 32);
  std::memcpy(out.data() + 33, p.to.data(), 32);
  std::memcpy(out.data() + 65, p.nonce.data(), 16);
  auto sig = id.sign(signedBytes(out));
  if (!sig) return std::unexpected(sig.error());
  out.insert(out.end(), sig->begin(), sig->end());
  return out;
}

Result<PeerProbe> decodeVerifiedPeerProbe(std::span<const std::uint8_t> d) {
  if (d.size() != kBody + kSig || (d[0] != 3 && d[0] != 4)) return fail("not a peer probe");
  PeerProbe p;
  p.reply = d[0] == 4;
  std::memcpy(p.from.data(), d.data() + 1, 32);
  std::memcpy(p.to.data(), d.data() + 33, 32);
  std::memcpy(p.nonce.data(), d.data() + 65, 16);
  if (!verify(p.from, signedBytes(d), d.data() + kBody)) return fail("peer probe: bad signature");
  return p;
}

}  // namespace meshnet::quic
