#include "jsjson/number_syntax.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace trainhelper::jsjson::numsyntax {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

const char* skipDigits(const char* p, const char* end) {
  while (p < end && isDigit(*p)) ++p;
  return p;
}

// An exponent part "e"/"E", optional sign, one or more digits, starting at p
// (which holds the letter). Gives its end, or nullptr when malformed.
const char* scanExponent(const char* p, const char* end) {
  ++p;
  if (p < end && (*p == '+' || *p == '-')) ++p;
  const char* digits = p;
  p = skipDigits(p, end);
  return p == digits ? nullptr : p;
}

// For a decimal text that did not fit a double: whether its magnitude is at
// least 1 (so it overflowed) rather than below 1 (so it underflowed). The
// position of the first significant digit plus the exponent decides.
bool overflowed(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  // Significant integer digits, or minus the zeros that lead the fraction.
  std::int64_t position = 0;
  bool found = false;
  for (; p < end && isDigit(*p); ++p) {
    if (*p != '0') found = true;
    if (found) ++position;
  }
  if (p < end && *p == '.') {
    for (++p; p < end && isDigit(*p); ++p) {
      if (found) continue;
      if (*p != '0') {
        found = true;
      } else {
        --position;
      }
    }
  }
  std::int64_t exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    constexpr std::int64_t kCap = std::int64_t{1} << 40;  // far beyond any double
    for (; p < end && isDigit(*p); ++p) {
      if (exponent < kCap) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The value is 0.d... times 10^(position + exponent); a text that does not
  // fit is either far above 1 or far below it.
  return found && position + exponent > 0;
}

}  // namespace

const char* scanJSON(const char* p, const char* end) {
  if (p < end && *p == '-') ++p;
  if (p >= end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    p = skipDigits(p + 1, end);
  } else {
    return nullptr;
  }
  if (p < end && *p == '.') {
    const char* digits = ++p;
    p = skipDigits(p, end);
    if (p == digits) return nullptr;
  }
  if (p < end && (*p == 'e' || *p == 'E')) p = scanExponent(p, end);
  return p;
}

bool isRadixForm(std::string_view text) {
  if (text.size() < 3 || text[0] != '0') return false;
  switch (text[1]) {
    case 'x':
    case 'X':
    case 'o':
    case 'O':
    case 'b':
    case 'B':
      break;
    default:
      return false;
  }
  for (std::size_t i = 2; i < text.size(); ++i) {
    char c = text[i];
    if (!isDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

bool isDecimalForm(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  if (p < end && (*p == '+' || *p == '-')) ++p;
  if (p < end && isDigit(*p)) {
    p = skipDigits(p, end);  // \d+ \.? \d*
    if (p < end && *p == '.') p = skipDigits(p + 1, end);
  } else if (p < end && *p == '.') {
    const char* digits = ++p;  // \. \d+
    p = skipDigits(p, end);
    if (p == digits) return false;
  } else {
    return false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) p = scanExponent(p, end);
  return p == end;
}

double decimalValue(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    value = overflowed(text) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

}  // namespace trainhelper::jsjson::numsyntax
