/*
 * Wraps OpenSSL's random source and SHA-256 so that callers deal in strings, with random failures
 * returned as errors.
 */
#include "control/base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace control {

namespace {

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Any return but 1 means the buffer can't be relied on, so it is dropped instead of passing its
  // zeros off as random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail("the secure random source failed");
  }
  return out;
}

Result<std::string> randomHex(std::size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) return std::unexpected(bytes.error());
  return hexEncode(*bytes);
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytesOf(text), text.size(), digest);
  // The digest is raw bytes and may contain zeros, so its length is given explicitly.
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace control
