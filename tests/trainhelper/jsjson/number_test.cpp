// jsNum and jsToNumber, and the number-syntax scanners behind them.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "jsjson/number.h"
#include "jsjson/number_syntax.h"

namespace trainhelper::jsjson {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal. It also asks for the exact
// double, with no rounding tolerance.
std::uint64_t bits(double d) {
  return std::bit_cast<std::uint64_t>(d);
}

// The rows sit on both sides of the points where the notation changes: 1e20 is written out in full
// but 1e21 takes an exponent, and 0.000001 stays plain while 1e-7 does not. Digits are the fewest
// that read back as the same double. 144115188075855872 is 2^57, whose neighbours are 16 below and
// 32 above, so 17 digits identify it and the last place is filled with 0.
TEST(JsNum, WritesNumberToString) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {123, "123"},
      {100, "100"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1.5, "-1.5"},
      {-0.0, "0"},
      {0.0, "0"},
      {9007199254740992.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {0.000001, "0.000001"},
      {0.0000012, "0.0000012"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.23e-18, "1.23e-18"},
      {123.456, "123.456"},
      {-1e-300, "-1e-300"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::nan(""), "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
      {144115188075855872.0, "144115188075855870"},
      {4294967295.0, "4294967295"},
      {-9007199254740991.0, "-9007199254740991"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsNum(c.d), c.text) << c.text;
}

// White space is dropped at both ends, including the UTF-8 forms of U+00A0, U+3000 and U+FEFF, and
// text with nothing left counts as 0. Values beyond the range of a double become infinite rather
// than NaN, and long radix forms are rounded: twenty F digits mean 2^80 - 1, which comes out as
// 2^80.
TEST(JsToNumber, ReadsToNumberOfAString) {
  struct Case {
    std::string text;
    double d;
  } cases[] = {
      {"", 0},
      {" \t\r\n ", 0},
      {"\xC2\xA0"
       "42\xE3\x80\x80",
       42},
      {"\xEF\xBB\xBF\xE2\x80\xA8\xE1\x9A\x80 7\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F\x0B\x0C", 7},
      {"Infinity", kInf},
      {"+Infinity", kInf},
      {"-Infinity", -kInf},
      {"5.", 5},
      {".5", 0.5},
      {"-.5e1", -5},
      {"+5", 5},
      {"007", 7},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"0b1010", 10},
      {"0B11", 3},
      {"0X200000000000011", 144115188075855872.0},
      {"0xFFFFFFFFFFFFFFFFFFFF", 1208925819614629174706176.0},
  };
  for (const Case& c : cases) EXPECT_EQ(bits(jsToNumber(c.text)), bits(c.d)) << c.text;
  // The sign must survive a zero result, also when the value underflows as in -1e-400.
  EXPECT_EQ(bits(jsToNumber("-0")), bits(-0.0));
  EXPECT_EQ(bits(jsToNumber(" -0.0e5 ")), bits(-0.0));
  EXPECT_EQ(bits(jsToNumber("-1e-400")), bits(-0.0));
  EXPECT_EQ(jsNum(jsToNumber("0X200000000000011")), "144115188075855870");
}

TEST(JsToNumber, GivesNaNForTextThatIsNoNumber) {
  const char* cases[] = {"infinity",
                         "INFINITY",
                         "Infinityx",
                         "-infinity",
                         "+-1",
                         "1e",
                         "1e+",
                         ".",
                         "+.",
                         "e5",
                         "0b102",
                         "0o8",
                         "-0x10",
                         "+0x10",
                         "0x",
                         "0xG",
                         "1_000",
                         "12px",
                         "1 2",
                         "0x1.8",
                         "\xFF"
                         "1",
                         "1\xC2",
                         "NaN",
                         "1..2",
                         "\xE2\x80\x8B"
                         "1"};  // U+200B is not white space
  // NaN is unequal to itself, so the result is tested with isnan rather than against an expected
  // value.
  for (const char* text : cases) EXPECT_TRUE(std::isnan(jsToNumber(text))) << text;
}

// The hand-written scanners match exactly what these patterns match.
TEST(NumberSyntax, ScannersMatchThePatterns) {
  // This checks the shape only, with hex digits allowed after each prefix. "0b102" therefore fits
  // here although jsToNumber gives NaN for it: the digits still have to be checked against the
  // radix.
  const std::regex radix("^0([xXoObB])([0-9a-fA-F]+)$");
  // Two alternatives are needed so that "5." and ".5" both pass while a lone "." with no digit
  // fails.
  const std::regex decimal(R"(^[+-]?(?:\d+\.?\d*(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?)$)");
  const std::regex json(R"(-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?)");
  // The fixed seed and the plain % below, instead of a library distribution, give the same texts
  // on every run, so a failure can be repeated.
  std::mt19937_64 random(20261222);
  const std::string alphabet = "0123456789+-.eExXoObBaAfFg 9";
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    // Lengths run from 0 to 8, so the empty text is covered too.
    std::size_t size = random() % 9;
    for (std::size_t j = 0; j < size; ++j) text += alphabet[random() % alphabet.size()];
    ASSERT_EQ(numsyntax::isRadixForm(text), std::regex_match(text, radix)) << text;
    ASSERT_EQ(numsyntax::isDecimalForm(text), std::regex_match(text, decimal)) << text;
    const char* end = numsyntax::scanJSON(text.data(), text.data() + text.size());
    // Equality holds only if the scanner consumed the whole text. Stopping early, as after the 0
    // of "01", and returning null both count as no match here; the next test tells them apart.
    ASSERT_EQ(end == text.data() + text.size(), std::regex_match(text, json)) << text;
  }
}

// A number may be followed by other text, but a part once begun must be complete: "1.x" gives no
// number instead of falling back to the 1, while "01" ends after its leading zero.
TEST(NumberSyntax, ScanJSONStopsAtTheEndOfTheNumber) {
  struct Case {
    const char* text;
    int length;  // -1: no number
  } cases[] = {{"0", 1},      {"-0", 2},   {"01", 1},    {"1.5x", 3}, {"1.x", -1},
               {"1e5,", 3},   {"1e,", -1}, {"-", -1},    {"-a", -1},  {"12]", 2},
               {"0.0e-0", 6}, {".1", -1},  {"1E+2}", 4}, {"", -1}};
  for (const Case& c : cases) {
    std::string_view t(c.text);
    const char* end = numsyntax::scanJSON(t.data(), t.data() + t.size());
    EXPECT_EQ(end == nullptr ? -1 : end - t.data(), c.length) << c.text;
  }
}

}  // namespace
}  // namespace trainhelper::jsjson
