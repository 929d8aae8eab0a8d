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

void writeVal(std::string& out, const V* v, bool canonical);
std::string Stringify(const V* v);
std::string Canonical(const V* v);
std::string jsQuote(std::string_view text);
std::vector<kv> jsOrder(const std::vector<kv>& members);
std::optional<std::uint32_t> arrayIndex(std::string_view key);
bool utf16Less(std::string_view a, std::string_view b);
std::u16string toUTF16(std::string_view text);

}  // namespace trainhelper::jsjson
