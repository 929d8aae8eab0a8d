// Parse: what it accepts, what it builds, and how it fails.
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "jsjson/value.h"
#include "jsjson/writer.h"
#include "utf8_reference.h"

namespace trainhelper::jsjson {
namespace {

// The plain text of what Parse builds, or nullopt when it fails.
std::optional<std::string> reparsed(std::string_view text) {
  auto v = Parse(text);
  // An empty optional never equals an expected string, so a wrongly rejected input shows up as a
  // failed comparison.
  if (!v) return std::nullopt;
  return Stringify(*v);
}

// Results are seen through Stringify, so its rules shape them too: -0 comes out as 0, 1.5e3 as
// 1500, and an escaped slash as a bare one. A repeated key keeps its first place and takes the
// last value, at each level separately.
TEST(Parse, AcceptsRFC8259AndBuildsTheValue) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {" \t\r\n{ \"a\" : [ 1 , true , false , null ] }\r\n\t ", R"({"a":[1,true,false,null]})"},
      {"\"x\"", "\"x\""},
      {"0", "0"},
      {"-0", "0"},
      {"  7  ", "7"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[],{},[{}]]", "[[],{},[{}]]"},
      {"1.5e3", "1500"},
      {"1E-2", "0.01"},
      {"-12.5e+1", "-125"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"x":{"k":1,"k":{"z":2}},"k":0})", R"({"x":{"k":{"z":2}},"k":0})"},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u00E9\u20AC")", "\"A\xC3\xA9\xC3\xA9\xE2\x82\xAC\""},
      {"\"\x7F \xE2\x80\xA8 \xF0\x9F\x98\x80\"", "\"\x7F \xE2\x80\xA8 \xF0\x9F\x98\x80\""},
      {"\"\\u0000\\u001f\"", "\"\\u0000\\u001f\""},
  };
  for (const Case& c : cases) EXPECT_EQ(reparsed(c.in), c.out) << c.in;
}

// Reads obj directly, so no writer can reorder the keys. A JavaScript object would list 1 and 2
// first; the parsed members stay in text order.
TEST(Parse, KeepsMemberOrderAsWritten) {
  auto v = Parse(R"({"2":1,"1":2,"b":3,"a":4})");
  ASSERT_TRUE(v);
  std::string keys;
  for (const kv& m : (*v)->obj) keys += m.k;
  EXPECT_EQ(keys, "21ba");
}

TEST(Parse, RepeatedKeysInLargeObjectsFollowSet) {
  // Objects with many members take another path to find repeated keys.
  std::string in = "{", want = "{";
  for (int i = 0; i < 100; ++i) in += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Every third key comes a second time with -1, and k0 then a third time, so the last of several
  // repeats has to win.
  for (int i = 0; i < 100; i += 3) in += "\"k" + std::to_string(i) + "\":-1,";
  in += "\"k0\":\"last\"}";
  // Each key must stand where it first appeared: k0 holds the string, k3 holds -1 and k1 keeps 1.
  for (int i = 0; i < 100; ++i) {
    std::string value = i == 0 ? "\"last\"" : i % 3 == 0 ? "-1" : std::to_string(i);
    want += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + value;
  }
  EXPECT_EQ(reparsed(in), want + "}");
}

// Several of these are numbers to jsToNumber, such as +1, .5, 5., 01 and 0x10, so Parse must not
// borrow its looser rules. A leading byte order mark, comments, and raw tabs or newlines inside
// strings are refused as well.
TEST(Parse, RejectsEverythingOutsideTheGrammar) {
  const char* cases[] = {
      "",
      " ",
      "\t\r\n",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{a:1}",
      "{'a':1}",
      "['a']",
      "01",
      "+1",
      ".5",
      "5.",
      "-",
      "1e",
      "1e+",
      "NaN",
      "Infinity",
      "-Infinity",
      "True",
      "nul",
      "[",
      "{",
      "{\"a\":",
      "{\"a\"",
      "{,}",
      "[,1]",
      "{\"a\":1,}",
      "\"abc",
      "\"\\x41\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"\\U0041\"",
      "\"a\tb\"",
      "\"a\nb\"",
      "/*c*/1",
      "1 //c",
      "[1]]",
      "]",
      "{\"a\":1}}",
      "\xEF\xBB\xBF{}",
      "-01",
      "0x10",
      "1.e5",
      "\"\\",
      "[\"a\\\"]",
      "{1:2}",
      "{null:1}",
  };
  for (const char* in : cases) EXPECT_FALSE(Parse(in)) << in;
}

TEST(Parse, ContentAfterTheValueIsNotJSON) {
  for (const char* in : {"{}{}", "1 x", "[] []", "\"a\" \"b\"", "null,", "0 0"}) {
    auto v = Parse(in);
    ASSERT_FALSE(v) << in;
    // The exact message is part of what is tested, so rewording it in the parser breaks this test.
    EXPECT_EQ(v.error(), "not JSON") << in;
  }
  // White space is the one thing that may follow the value.
  EXPECT_TRUE(Parse("{}  \r\n\t"));
}

// Arrays and objects count towards the same limit: one array around 10000 objects makes 10001
// levels and fails.
TEST(Parse, AllowsTenThousandLevelsAndNoMore) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(Parse(nested(10000, '[', ']')));
  EXPECT_FALSE(Parse(nested(10001, '[', ']')));
  std::string objects;
  for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
  EXPECT_TRUE(Parse(objects + "1" + std::string(10000, '}')));
  EXPECT_FALSE(Parse("[" + objects + "1" + std::string(10000, '}') + "]"));
  // A million open brackets must come back as an ordinary failure, not exhaust the call stack.
  EXPECT_FALSE(Parse(std::string(1000000, '[')));
  EXPECT_FALSE(Parse(std::string(1000000, '{')));
  std::string deep = nested(10000, '[', ']');
  auto v = Parse(deep);
  ASSERT_TRUE(v);
  // The writers must cope with the deepest value that Parse accepts.
  EXPECT_EQ(Stringify(*v), deep);
  EXPECT_EQ(Canonical(*v), deep);
}

// The document is an object, so it is complete only at its last brace and each shorter prefix must
// fail. A bare number would not do: 12 cut to 1 is still valid.
TEST(Parse, FailsOnEveryTruncationWithoutReadingPastTheEnd) {
  const std::string doc =
      R"({"a":[1,-2.5e-3,true,false,null,"x\u00e9\ud83d\ude00\n"],"b":{"c":{}},"d":"é😀"})";
  ASSERT_TRUE(Parse(doc));
  for (std::size_t size = 0; size < doc.size(); ++size) {
    // An exact-size copy lets the address sanitizer see any read past it.
    auto copy = std::make_unique<char[]>(size == 0 ? 1 : size);
    std::memcpy(copy.get(), doc.data(), size);
    // The buffer has no ending null, so the parser must go by the length of the view alone.
    EXPECT_FALSE(Parse(std::string_view(copy.get(), size))) << doc.substr(0, size);
  }
}

// A high half directly followed by a low half makes one character: d83d and de00 give 0x10000 +
// 0x3D * 0x400 + 0x200 = U+1F600. A half without its partner becomes U+FFFD, and what follows is
// read afresh, so in d800 d800 dc00 the first is replaced and the other two pair up.
TEST(Parse, SurrogateEscapesPairOrBecomeReplacement) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83d\n")", "\xEF\xBF\xBD\n"},
      {R"("\ud83dx\ude00")", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ((*v)->s, c.out) << c.in;
  }
}

// The count matters: the cut-off sequence E2 82 gives two replacements, where decoders that
// replace the longest valid start as a unit would give one. Overlong forms, encoded surrogates and
// values above U+10FFFF are replaced byte by byte too.
TEST(Parse, InvalidUTF8BecomesOneReplacementPerByte) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\"\xFF\"", "\xEF\xBF\xBD"},
      {"\"\xE2\x82"
       "A\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\x80 \xC3\xA9\"", "\xEF\xBF\xBD \xC3\xA9"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ((*v)->s, c.out) << c.in;
  }
  // Member keys go through the same replacement as string values.
  auto key = Parse("{\"\xFF\":1}");
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->obj[0].k, "\xEF\xBF\xBD");
}

// Random pieces put valid and broken sequences at changing offsets, and the plain reference
// decoder gives the expected text.
TEST(Parse, StringsOfAnyBytesAtAnyLengthKeepValidUTF8AndReplaceTheRest) {
  std::mt19937_64 random(3629);
  const std::string pieces[] = {"a",
                                "plain ascii text ",
                                "\xC3\xA9",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80",
                                "\xFF",
                                "\xE2\x82",
                                "\xED\xA0\x80",
                                "\x80",
                                "\xC0\xAF",
                                "\x7F",
                                "\\n"};
  for (int i = 0; i < 300; ++i) {
    std::string raw;
    // Every tenth string has at least 20000 bytes; the others start from a target of 0 to 63,
    // which the last piece may overshoot.
    std::size_t length = i % 10 == 0 ? 20000 : random() % 64;
    while (raw.size() < length) raw += pieces[random() % std::size(pieces)];
    auto v = Parse("\"" + raw + "\"");
    ASSERT_TRUE(v) << i;
    // The one escape among the pieces is \n; the rest stands for itself.
    std::string want;
    for (std::size_t at = 0; at < raw.size(); ++at) {
      // Skips the n after the backslash. Undoing the escape before the replacement is harmless,
      // because a newline, like the backslash, can never be part of a multi-byte sequence.
      if (raw[at] == '\\') {
        want += '\n';
        ++at;
      } else {
        want += raw[at];
      }
    }
    // Neighbouring pieces can join: E2 82 followed by 80 is one valid character. The expected text
    // must therefore be worked out from the whole string, not piece by piece.
    ASSERT_EQ((*v)->s, testutf8::replaceInvalid(want)) << i;
  }
}

// Numbers out of range are not errors: they become infinity or a zero with its sign.
// 2.4703282292062328e-324 lies just above half the smallest double and rounds up to it. With 400
// zeros after the point, 1e401 still makes exactly 1, so neither long digits nor a big exponent
// may be judged alone.
TEST(Parse, NumbersOfAnySizeGiveTheNearestDouble) {
  struct Case {
    std::string in;
    std::uint64_t bits;
  } cases[] = {
      {"1e400", 0x7FF0000000000000},
      {"-1e400", 0xFFF0000000000000},
      {"1e-400", 0},
      {"-1e-400", 0x8000000000000000},
      {"-0", 0x8000000000000000},
      {"-0.0e7", 0x8000000000000000},
      {"5e-324", 1},
      {"2.4703282292062328e-324", 1},
      {"123456789012345678901234567890", 0x45F8EE90FF6C373E},
      {"9007199254740993", 0x4340000000000000},  // a tie, to even
      {"0." + std::string(400, '0') + "1e401", 0x3FF0000000000000},
      {std::string(400, '9'), 0x7FF0000000000000},
      {"1" + std::string(308, '0'), 0x7FE1CCF385EBC8A0},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    ASSERT_TRUE(IsNum(*v));
    // Compared as bits, since == would not tell -0 from 0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*v)->n), c.bits) << c.in;
  }
}

}  // namespace
}  // namespace trainhelper::jsjson
