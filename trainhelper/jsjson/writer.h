// Writing values as JSON text: the plain form that JSON.stringify gives and
// the canonical form (RFC 8785 member order and numbers) that signatures cover.
// No operation here fails; absent values are written "null".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsjson/value.h"

namespace trainhelper::jsjson {

// Appends the JSON text of v to out, with no whitespace. Plain mode
// (canonical false) writes members in ECMAScript property order; canonical
// mode leaves out members named "signature" at every depth and sorts the
// others by utf16Less. NaN and infinities are written null, invalid UTF-8 as
// U+FFFD. The value is not changed, and nesting costs no call depth.
void writeVal(std::string& out, const V* v, bool canonical);
// JSON.stringify(v) with no indentation (an absent member value is written
// null rather than left out).
std::string Stringify(const V* v);
// The RFC 8785 form of v without its "signature" members: the text that a
// signature covers.
std::string Canonical(const V* v);
// The text in double quotes, escaped as JSON.stringify escapes it.
std::string jsQuote(std::string_view text);
// A copy of the members in ECMAScript property order: array-index keys first
// by value, then the others as they stand. The list itself is not changed.
std::vector<kv> jsOrder(const std::vector<kv>& members);
// The key's value when it is an ECMAScript array index ("0" to "4294967294",
// no leading zeros, digits only).
std::optional<std::uint32_t> arrayIndex(std::string_view key);
// Whether a sorts before b by UTF-16 code units (invalid UTF-8 reads as
// U+FFFD); a prefix sorts first.
bool utf16Less(std::string_view a, std::string_view b);
// The UTF-16 code units of the text, invalid UTF-8 read as U+FFFD.
std::u16string toUTF16(std::string_view text);

}  // namespace trainhelper::jsjson
