// SHA-256 (FIPS 180-4) of a byte string. Self-contained, so that naming the
// answer key costs no library loading at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace trainhelper {

[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::string_view data);

}  // namespace trainhelper
