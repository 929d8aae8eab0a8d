// UTF-8 reading shared by the parser, the writers and the number reader.
//
// A byte that does not start a well-formed UTF-8 sequence (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF, nothing cut short by
// the end of the text) counts as one U+FFFD on its own; reading then goes on
// at the next byte. Nothing here reads at or past `end`.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace trainhelper::jsjson::utf8 {

// The bytes of U+FFFD.
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

inline bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length (1 to 4) of the well-formed sequence at p, with its code point in
// *cp; 0 when the byte at p starts none. Requires p < end.
inline int sequence(const unsigned char* p, const unsigned char* end, char32_t* cp) {
  unsigned char c = p[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::ptrdiff_t left = end - p;
  if (c >= 0xC2 && c <= 0xDF) {
    if (left < 2 || !continuation(p[1])) return 0;
    *cp = (static_cast<char32_t>(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
    if (p[1] < lo || p[1] > hi || !continuation(p[2])) return 0;
    *cp = (static_cast<char32_t>(c & 0x0F) << 12) | (static_cast<char32_t>(p[1] & 0x3F) << 6) |
          (p[2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    if (p[1] < lo || p[1] > hi || !continuation(p[2]) || !continuation(p[3])) return 0;
    *cp = (static_cast<char32_t>(c & 0x07) << 18) | (static_cast<char32_t>(p[1] & 0x3F) << 12) |
          (static_cast<char32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// Appends the UTF-8 form of a code point (below U+110000, no surrogate).
void append(std::string& out, char32_t cp);

// Whether eight bytes at a time can be tested with plainMask.
inline constexpr bool kWordAtATime = std::endian::native == std::endian::little;

// For eight bytes loaded little-endian: a mask with the high bit set in each
// byte that is not plain (below U+0020, a double quote, a backslash, or not
// ASCII), exact up to the first such byte, which is the lowest set bit.
inline std::uint64_t plainMask(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t quote = x ^ (kOnes * '"');
  std::uint64_t slash = x ^ (kOnes * '\\');
  return (((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | x) &
         kHigh;
}

inline bool isPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The number of bytes from p on that are plain: ASCII from U+0020 up, neither
// a double quote nor a backslash. Those need no escaping in JSON strings.
inline std::size_t plainRun(const char* p, const char* end) {
  const char* start = p;
  if constexpr (kWordAtATime) {
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      std::uint64_t special = plainMask(x);
      if (special != 0) {
        return static_cast<std::size_t>(p - start) + (std::countr_zero(special) >> 3);
      }
      p += 8;
    }
  }
  while (p < end && isPlain(static_cast<unsigned char>(*p))) ++p;
  return static_cast<std::size_t>(p - start);
}

}  // namespace trainhelper::jsjson::utf8
