// jsNum: ECMAScript's Number::toString(10).
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "jsjson/number.h"
#include "jsjson/number_buffer.h"

namespace trainhelper::jsjson {

namespace {

char* copy(char* out, const char* text, std::size_t size) {
  std::memcpy(out, text, size);
  return out + size;
}

char* zeros(char* out, int count) {
  std::memset(out, '0', static_cast<std::size_t>(count));
  return out + count;
}

// Positive finite x: the shortest digits d1...dk with x nearest to
// 0.d1...dk * 10^n, laid out by the position n of the point.
char* writePositive(char* out, double x) {
  // Integers below 2^53 are their own shortest digits.
  if (x < 9007199254740992.0 && x == std::trunc(x)) {
    // Below 2^53 the cast is exact and the text has at most 16 digits.
    auto [end, ec] = std::to_chars(out, out + kNumTextMax, static_cast<std::uint64_t>(x));
    (void)ec;
    return end;
  }
  char sci[kNumTextMax];
  // Without a precision, to_chars gives the shortest digits that read back as x, at most 17, so
  // they fit in digits.
  auto [sciEnd, ec] = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  (void)ec;
  // sci is "D[.DDD]e[+-]XX".
  char digits[20];
  int k = 0;
  const char* p = sci;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  ++p;
  bool negativeExponent = *p == '-';
  int exponent = 0;
  for (++p; p < sciEnd; ++p) exponent = exponent * 10 + (*p - '0');
  // The scientific form has its point after the first digit, while n counts from before it, hence
  // the 1: 1.5e-7 gives n = -6.
  int n = (negativeExponent ? -exponent : exponent) + 1;

  // All digits stand before the point: 1e20 has k = 1 and n = 21, so 20 zeros follow.
  if (k <= n && n <= 21) {
    out = copy(out, digits, static_cast<std::size_t>(k));
    return zeros(out, n - k);
  }
  if (0 < n && n <= 21) {
    // The point falls among the digits: 12.5 has k = 3 and n = 2.
    out = copy(out, digits, static_cast<std::size_t>(n));
    *out++ = '.';
    return copy(out, digits + n, static_cast<std::size_t>(k - n));
  }
  if (-6 < n && n <= 0) {
    *out++ = '0';
    *out++ = '.';
    // 0.00015 is 1.5e-4, so n = -3 and three zeros come between the point and 15.
    out = zeros(out, -n);
    return copy(out, digits, static_cast<std::size_t>(k));
  }
  *out++ = digits[0];
  // A single digit takes no point, which gives 1e-7.
  if (k > 1) {
    *out++ = '.';
    out = copy(out, digits + 1, static_cast<std::size_t>(k - 1));
  }
  *out++ = 'e';
  *out++ = n - 1 >= 0 ? '+' : '-';
  // The sign is already written, so e is the bare size: n = -6 gives 7.
  int e = n - 1 >= 0 ? n - 1 : 1 - n;
  auto [end, ec2] = std::to_chars(out, out + 8, e);
  (void)ec2;
  return end;
}

}  // namespace

char* writeNum(char* out, double d) {
  if (std::isnan(d)) return copy(out, "NaN", 3);
  // Also true for -0, which must be caught here to come out without a sign.
  if (d == 0) {
    *out = '0';
    return out + 1;
  }
  if (d < 0) {
    *out++ = '-';
    d = -d;
  }
  // Must come before writePositive, whose digit loop stops only at an "e", and the text of an
  // infinity has none.
  if (std::isinf(d)) return copy(out, "Infinity", 8);
  return writePositive(out, d);
}

std::string jsNum(double d) {
  char buffer[kNumTextMax];
  return std::string(buffer, writeNum(buffer, d));
}

}  // namespace trainhelper::jsjson
