// Pure Ed25519 verification (RFC 8032: no context, no pre-hashing), by the
// system's OpenSSL library, which is loaded on the first call only so that
// commands that verify nothing start without it.
//
// Thread safety: the helper calls this from its one thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace trainhelper {

// True when sig is a valid signature of message by publicKey; false for a
// wrong signature and when the library can't be loaded.
[[nodiscard]] bool ed25519Verify(const std::array<std::uint8_t, 32>& publicKey,
                                 std::string_view message, std::string_view sig);

}  // namespace trainhelper
