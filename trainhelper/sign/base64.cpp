#include "sign/base64.h"

#include <cstdint>

namespace trainhelper {

namespace {

// The value of a standard-alphabet digit, or -1.
int digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends the bytes of whole groups of 6-bit digits; left-over bits dropped.
std::string fromDigits(const std::string& digits) {
  std::string out;
  out.reserve(digits.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char d : digits) {
    bits = (bits << 6) | static_cast<std::uint32_t>(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string digits;
  digits.reserve(text.size());
  for (std::size_t i = 0; i + pad < text.size(); ++i) {
    int d = digit(text[i]);
    if (d < 0) return std::nullopt;
    digits += static_cast<char>(d);
  }
  // The bits after the last whole byte must be zero in the strict form.
  if (pad > 0 && !digits.empty()) {
    int last = digits.back();
    if ((pad == 1 && (last & 0x3) != 0) || (pad == 2 && (last & 0xf) != 0)) return std::nullopt;
  }
  return fromDigits(digits);
}

std::string nodeBase64(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c == '=') break;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    // Bytes of non-ASCII characters are all >= 0x80 and never digits.
    int d = digit(c);
    if (d >= 0) digits += static_cast<char>(d);
  }
  if (digits.size() % 4 == 1) digits.pop_back();
  return fromDigits(digits);
}

}  // namespace trainhelper
