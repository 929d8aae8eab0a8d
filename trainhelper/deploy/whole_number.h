// Whole decimal numbers as the deploy judges take them from the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace trainhelper::deploy {

// An optional "+" or "-" and one or more ASCII digits, nothing else, within
// the signed 64-bit range; nothing otherwise.
[[nodiscard]] std::optional<std::int64_t> wholeNumber(std::string_view text);

}  // namespace trainhelper::deploy
