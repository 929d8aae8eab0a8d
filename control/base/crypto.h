// The few cryptographic operations the control server needs, over OpenSSL:
// hex text, secure random bytes, SHA-256 and Ed25519 verification.
// All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/base/result.h"
#include "meshproto/bytes.h"

namespace control {

// Hex text and Ed25519 verification, as the protocol defines them.
using meshproto::ed25519Verify;
using meshproto::hexDecode;
using meshproto::hexEncode;
using meshproto::isStrongEd25519Key;

// `n` bytes from the system's secure random source.
[[nodiscard]] Result<std::string> randomBytes(std::size_t n);
// The same as lower-case hex text (2n digits): ids, nonces, secrets.
[[nodiscard]] Result<std::string> randomHex(std::size_t n);
// Lower-case hex of the SHA-256 digest of the text.
[[nodiscard]] std::string sha256Hex(std::string_view text);

}  // namespace control
