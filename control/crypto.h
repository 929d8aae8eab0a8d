// The few cryptographic operations the control server needs, over OpenSSL:
// hex text, secure random bytes, SHA-256 and Ed25519 verification.
// All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/result.h"

namespace control {

// Lower-case hex of the bytes.
[[nodiscard]] std::string hexEncode(std::string_view bytes);
// The bytes of lower- or upper-case hex text; nothing when the text is not
// hex of exactly `size` bytes.
[[nodiscard]] std::optional<std::string> hexDecode(std::string_view text, std::size_t size);
// `n` bytes from the system's secure random source.
[[nodiscard]] Result<std::string> randomBytes(std::size_t n);
// Lower-case hex of the SHA-256 digest of the text.
[[nodiscard]] std::string sha256Hex(std::string_view text);
// True when the 32 bytes are the canonical encoding of a point of the
// Ed25519 curve that is not of small order (the identity point and the other
// points of order 2, 4 and 8, in any encoding, are not). A key that is not a
// point at all is left to the signature check, which it fails.
[[nodiscard]] bool isStrongEd25519Key(std::string_view publicKey);
// True when `signature` (64 raw bytes) is a valid Ed25519 signature of
// `message` by the raw 32-byte public key `publicKey`.
[[nodiscard]] bool ed25519Verify(std::string_view publicKey, std::string_view message,
                                 std::string_view signature);

}  // namespace control
