/*
 * Narrows a view from both ends without copying, so the result is valid only as long as the text
 * behind it. trimSpace moves begin forward and then end back, one character per round.
 * unicodeSpaceAt recognises a character by its bytes, and unicodeSpaceBefore reuses it from two
 * and three bytes before the end.
 */
#include "env/white_space.h"

#include <cstddef>

namespace trainhelper {
namespace {

bool isASCIISpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the Unicode white-space character (not ASCII) that starts at
// text[i], or 0.
std::size_t unicodeSpaceAt(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) -> unsigned {
    // A position past the end reads as 0, which matches none of the bytes tested below, so a
    // cut-off sequence is not white space.
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0U;
  };
  unsigned b0 = byte(0);
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80) {
    unsigned b2 = byte(2);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the Unicode white-space character that ends at text[end - 1], or 0.
std::size_t unicodeSpaceBefore(std::string_view text, std::size_t end) {
  for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
    // The equal length proves that the character ends exactly at end: for C2 A0 78, the try three
    // bytes back gives 2, so the x stays.
    if (end >= len && unicodeSpaceAt(text, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    if (isASCIISpace(static_cast<unsigned char>(text[begin]))) {
      ++begin;
    } else if (std::size_t len = unicodeSpaceAt(text, begin); len > 0) {
      begin += len;
    } else {
      break;
    }
  }
  std::size_t end = text.size();
  while (end > begin) {
    if (isASCIISpace(static_cast<unsigned char>(text[end - 1]))) {
      --end;
    } else if (std::size_t len = unicodeSpaceBefore(text, end); len > 0 && end - len >= begin) {
      end -= len;
    } else {
      break;
    }
  }
  return text.substr(begin, end - begin);
}

}  // namespace trainhelper
