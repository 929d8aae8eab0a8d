/*
 * Converts between raw bytes, lowercase hex text and the fixed-size key type, and checks Ed25519
 * signatures through OpenSSL. Raw bytes travel as std::string or string_view and may hold zero
 * bytes, so their length must travel with them. A wrong size or a bad digit is reported as nullopt
 * or false, which callers have to test before using the value.
 */
#include "meshproto/bytes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace meshproto {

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
  // The loop variable is unsigned because a negative char would make c >> 4 index before the
  // table. The byte 0xAF gives 10 and 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string hexEncode(std::span<const std::uint8_t> bytes) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The size counts decoded bytes, so 2 takes exactly four digits. Digits of either case are
// accepted.
std::optional<std::string> hexDecode(std::string_view text, std::size_t size) {
  if (text.size() != size * 2) return std::nullopt;
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    int hi = hexDigit(text[2 * i]);
    int lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::optional<PublicKey> keyFromHex(std::string_view text) {
  auto bytes = hexDecode(text, 32);
  if (!bytes) return std::nullopt;
  return keyOfBytes(*bytes);
}

std::string keyBytes(const PublicKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

std::optional<PublicKey> keyOfBytes(std::string_view bytes) {
  if (bytes.size() != 32) return std::nullopt;
  PublicKey k{};
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(k.data()));
  return k;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), 32),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named, because Ed25519 does its own hashing and OpenSSL wants null here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a valid signature; errors may be negative, so a plain truth test would accept
  // them.
  return EVP_DigestVerify(ctx.get(), bytesOf(signature), signature.size(), bytesOf(message),
                          message.size()) == 1;
}

}  // namespace meshproto
