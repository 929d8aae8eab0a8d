/*
 * Wraps OpenSSL's random, digest and Ed25519 calls and converts hex by hand. Raw bytes travel in
 * strings, so sizes are checked where a fixed length is needed, and no state of its own is kept
 * between calls. The small-order check is separate from verification: ed25519Verify does not call
 * isStrongEd25519Key, so a caller who needs both calls both.
 */
#include "control/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace control {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up positive; a signed char could give a negative
  // index. 0xaf becomes "a" (10) and "f" (15).
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view text, std::size_t size) {
  // Odd or wrong lengths end here, so the loop can read two digits per byte without a bounds
  // check.
  if (text.size() != size * 2) return std::nullopt;
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    int hi = hexDigit(text[2 * i]);
    int lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "3f" gives 3 * 16 + 15 = 63.
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Only 1 means success; on another result the buffer is not handed out.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail("the secure random source failed");
  }
  return out;
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytesOf(text), text.size(), digest);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool isStrongEd25519Key(std::string_view publicKey) {
  if (publicKey.size() != 32) return false;
  const auto* k = bytesOf(publicKey);
  // y must be below p = 2^255 - 19: the only larger values are
  // 2^255 - 19 ... 2^255 - 1, i.e. ed..ff ff .. ff 7f (little endian).
  bool allOnes = (k[31] & 0x7f) == 0x7f;
  // With all higher bits of y set, y reaches p exactly when byte 0 is 0xed or more. 0xec there is
  // p - 1, which passes this test and is caught by the table below.
  for (int i = 1; i < 31 && allOnes; ++i) allOnes = k[i] == 0xff;
  if (allOnes && k[0] >= 0xed) return false;
  // The y coordinates of the eight small-order points (sign bit ignored).
  static constexpr unsigned char kSmallOrder[][32] = {
      {0x00},  // y = 0, order 4
      {0x01},  // y = 1, the identity
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
       0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
       0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},  // order 8
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
       0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
       0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},  // order 8
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // y = p - 1, order 2
  };
  for (const auto& bad : kSmallOrder) {
    // The sign bit of x is masked off, so both points that share a y match the same row.
    bool same = (k[31] & 0x7f) == bad[31];
    for (int i = 0; i < 31 && same; ++i) same = k[i] == bad[i];
    if (same) return false;
  }
  return true;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), 32),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest is null and the whole message goes to the one-shot
  // EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // A bad signature gives 0 and other failures may be negative, so only 1 counts; a plain truth
  // test would accept an error.
  return EVP_DigestVerify(ctx.get(), bytesOf(signature), signature.size(), bytesOf(message),
                          message.size()) == 1;
}

}  // namespace control
