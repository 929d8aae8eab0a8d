// Base64 readers: the strict standard form (RFC 4648, with padding) and the
// lenient reader of signatures that takes both alphabets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trainhelper {

// Standard alphabet, "=" padding to a multiple of four, nothing else
// allowed; nothing when the text is not that.
[[nodiscard]] std::optional<std::string> decodeBase64(std::string_view text);

// Lenient: "+" or "-" is 62, "/" or "_" is 63, "=" ends the text, every other
// character (as UTF-8) is skipped; a lone last digit is dropped, left-over
// bits are ignored. Never fails; gives the bytes, possibly none.
[[nodiscard]] std::string nodeBase64(std::string_view text);

}  // namespace trainhelper
