// The fixed-size binary values of the protocol (node keys, nonces,
// signatures), their lower-case hex text, and Ed25519 verification.
// All functions are safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace meshproto {

using PublicKey = std::array<std::uint8_t, 32>;  // a node's raw Ed25519 key
using Nonce = std::array<std::uint8_t, 16>;
using Signature = std::array<std::uint8_t, 64>;

// Lower-case hex of the bytes.
[[nodiscard]] std::string hexEncode(std::string_view bytes);
[[nodiscard]] std::string hexEncode(std::span<const std::uint8_t> bytes);
// The bytes of lower- or upper-case hex text; nothing when the text is not
// hex of exactly `size` bytes.
[[nodiscard]] std::optional<std::string> hexDecode(std::string_view text, std::size_t size);
// A node key of its hex text (64 digits).
[[nodiscard]] std::optional<PublicKey> keyFromHex(std::string_view text);
// The key's bytes as a string, and back (nothing unless exactly 32 bytes).
[[nodiscard]] std::string keyBytes(const PublicKey& key);
[[nodiscard]] std::optional<PublicKey> keyOfBytes(std::string_view bytes);

// True when the 32 bytes are the canonical encoding of a point of the
// Ed25519 curve that is not of small order (the identity point and the other
// points of order 2, 4 and 8, in any encoding, are not). A key that is not a
// point at all is left to the signature check, which it fails.
[[nodiscard]] bool isStrongEd25519Key(std::string_view publicKey);
// True when `signature` (64 raw bytes) is a valid Ed25519 signature of
// `message` by the raw 32-byte public key `publicKey`.
[[nodiscard]] bool ed25519Verify(std::string_view publicKey, std::string_view message,
                                 std::string_view signature);

}  // namespace meshproto
