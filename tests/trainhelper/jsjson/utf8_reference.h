// A plain reading of well-formed UTF-8 (RFC 3629) for checking the fast paths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trainhelper::jsjson::testutf8 {

// Length of the well-formed sequence at i, or 0 when the byte there starts none.
inline std::size_t sequenceAt(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t j) { return static_cast<unsigned char>(text[j]); };
  auto cont = [&](std::size_t j) { return j < text.size() && (byte(j) & 0xC0) == 0x80; };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) return 2;
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    unsigned char c1 = byte(i + 1);
    return (c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) ? 0 : 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    unsigned char c1 = byte(i + 1);
    return (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F) ? 0 : 4;
  }
  return 0;
}

// The text with each byte that starts no well-formed sequence replaced by U+FFFD.
inline std::string replaceInvalid(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = sequenceAt(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace trainhelper::jsjson::testutf8
