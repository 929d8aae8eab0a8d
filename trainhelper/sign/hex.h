// Bytes as lower-case hexadecimal text, for the nonce and the key identifier.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace trainhelper {

// Two lower-case hexadecimal digits per byte, first byte first, high half
// of each byte first.
[[nodiscard]] inline std::string lowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0xf];
  }
  return text;
}

}  // namespace trainhelper
