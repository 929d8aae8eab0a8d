// jsToNumber: ECMAScript's ToNumber applied to a string.
#include <cmath>
#include <limits>
#include <string_view>

#include "jsjson/number.h"
#include "jsjson/number_syntax.h"

namespace trainhelper::jsjson {

namespace {

// ECMAScript's white space and line terminators, as UTF-8.
constexpr std::string_view kSpaces[] = {
    "\t",           "\v",           "\f",           " ",
    "\n",           "\r",
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",                  // U+2000 to U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9",  // U+2028, U+2029
    "\xE2\x80\xAF",                  // U+202F
    "\xE2\x81\x9F",                  // U+205F
    "\xE3\x80\x80",                  // U+3000
    "\xEF\xBB\xBF",                  // U+FEFF
};

// Each space above begins with a byte that never continues a UTF-8 sequence,
// so matching them at either end of the bytes finds exactly the characters
// that reading the text as UTF-8 would find there.
std::string_view trim(std::string_view text) {
  bool trimmed = true;
  while (trimmed && !text.empty()) {
    trimmed = false;
    for (std::string_view space : kSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
        break;
      }
    }
  }
  trimmed = true;
  while (trimmed && !text.empty()) {
    trimmed = false;
    for (std::string_view space : kSpaces) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The radix forms sum their digits in double precision, one step per digit.
double radixValue(std::string_view text) {
  int base = 16;
  if (text[1] == 'o' || text[1] == 'O') base = 8;
  if (text[1] == 'b' || text[1] == 'B') base = 2;
  double value = 0;
  for (char c : text.substr(2)) {
    int d = hexDigit(c);
    if (d >= base) return std::numeric_limits<double>::quiet_NaN();
    value *= base;  // rounded to a double here,
    value += d;     // and here
  }
  return value;
}

}  // namespace

double jsToNumber(std::string_view text) {
  text = trim(text);
  if (text.empty()) return 0;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (text == "Infinity" || text == "+Infinity") return kInf;
  if (text == "-Infinity") return -kInf;
  if (numsyntax::isRadixForm(text)) return radixValue(text);
  if (numsyntax::isDecimalForm(text)) return numsyntax::decimalValue(text);
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace trainhelper::jsjson
