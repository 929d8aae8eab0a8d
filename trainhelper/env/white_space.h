// White space at the ends of a text, as the queue lines and the answer mark
// are trimmed of it. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace trainhelper {

// The text without the white space at both ends: the ASCII white space
// (space, tab, line feed, vertical tab, form feed, carriage return) and the
// UTF-8 encodings of the other Unicode white-space characters (U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are no such character, invalid UTF-8 included, stay.
[[nodiscard]] std::string_view trimSpace(std::string_view text);

}  // namespace trainhelper
