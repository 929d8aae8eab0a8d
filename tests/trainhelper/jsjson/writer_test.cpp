// The plain and canonical writers and their orders.
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "jsjson/value.h"
#include "jsjson/writer.h"
#include "utf8_reference.h"

namespace trainhelper::jsjson {
namespace {

// Each key is followed by one space, so a single string comparison checks a whole order. An empty
// key shows up as a bare extra space.
std::string keysOf(const std::vector<kv>& members) {
  std::string out;
  for (const kv& m : members) out += m.k + " ";
  return out;
}

TEST(Writer, PlainOrderPutsArrayIndicesFirstCanonicalSortsByUTF16) {
  // The keys go in as b, 10, a, 2. The plain writer moves the indices to the front by numeric
  // value (2, 10) and leaves b and a as inserted. The canonical writer compares code units, so
  // "10" comes before "2" because '1' sorts below '2'.
  V* o = Obj({{"b", Num(1)}, {"10", Num(1)}, {"a", Num(1)}, {"2", Num(1)}});
  EXPECT_EQ(Stringify(o), R"({"2":1,"10":1,"b":1,"a":1})");
  EXPECT_EQ(Canonical(o), R"({"10":1,"2":1,"a":1,"b":1})");
  EXPECT_EQ(keysOf(o->obj), "b 10 a 2 ");  // the value keeps its own order

  // 4294967294 is the largest array index, so it moves ahead of x. 4294967295 is an ordinary name
  // and stays behind x, where it was inserted.
  V* big = Obj({{"x", Num(1)}, {"4294967295", Num(2)}, {"4294967294", Num(3)}, {"0", Num(4)}});
  EXPECT_EQ(Stringify(big), R"({"0":4,"4294967294":3,"x":1,"4294967295":2})");
}

TEST(Writer, JsOrderGivesACopyInPropertyOrder) {
  // Only "0" and "7" are indices here. The other five keep their relative order, and the double
  // space in the expected text is the empty key.
  std::vector<kv> members = {{"z", nullptr}, {"01", nullptr}, {"7", nullptr},  {"-1", nullptr},
                             {"0", nullptr}, {"", nullptr},   {"1.5", nullptr}};
  EXPECT_EQ(keysOf(jsOrder(members)), "0 7 z 01 -1  1.5 ");
  EXPECT_EQ(keysOf(members), "z 01 7 -1 0  1.5 ");
}

TEST(Writer, ArrayIndexIsACanonicalNumberBelowTwoToThe32MinusOne) {
  // No index means that the key is ordered as a plain name. 4294967295 fits in 32 bits and is
  // still refused. 9999999999 has as many digits as the largest index, so a length check alone
  // would let it through, and a parser that wraps around would give a false index.
  struct Case {
    const char* key;
    std::optional<std::uint32_t> index;
  } cases[] = {{"0", 0u},
               {"7", 7u},
               {"4294967294", 4294967294u},
               {"01", std::nullopt},
               {"-1", std::nullopt},
               {"1.5", std::nullopt},
               {"+1", std::nullopt},
               {"", std::nullopt},
               {"4294967295", std::nullopt},
               {"99999999999", std::nullopt},
               {" 1", std::nullopt},
               {"1e3", std::nullopt},
               {"00", std::nullopt},
               {"9999999999", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(arrayIndex(c.key), c.index) << c.key;
}

TEST(Writer, UTF16OrderPutsAstralCharactersBeforeHighBMP) {
  // U+1F600 begins with the surrogate 0xD83D, which is below 0xE000, although its code point and
  // its UTF-8 bytes (F0 against EE) both sort higher. The order is strict, so equal texts give
  // false. That is also how 0xFF and U+FFFD are shown to count as the same.
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"\xF0\x9F\x98\x80", "\xEE\x80\x80", true},  // U+1F600 before U+E000
      {"\xEE\x80\x80", "\xF0\x9F\x98\x80", false},
      {"a", "ab", true},
      {"ab", "a", false},
      {"a", "a", false},
      {"", "a", true},
      {"B", "a", true},
      {"\xC3\xA9", "z", false},
      {"\xFF", "\xEF\xBF\xBD", false},  // an invalid byte counts as U+FFFD
      {"\xFF", "\xEF\xBF\xBE", true},
  };
  for (const Case& c : cases) EXPECT_EQ(utf16Less(c.a, c.b), c.less) << c.a << " < " << c.b;
  // For U+1F600, subtracting 0x10000 leaves 0xF600. Its top ten bits, 0x3D, give 0xD83D and its
  // low ten bits, 0x200, give 0xDE00.
  EXPECT_EQ(toUTF16("a\xC3\xA9\xF0\x9F\x98\x80\xFF"),
            (std::u16string{u'a', 0xE9, 0xD83D, 0xDE00, 0xFFFD}));
  V* o =
      Obj({{"\xEE\x80\x80", Num(1)}, {"\xF0\x9F\x98\x80", Num(2)}, {"ab", Num(3)}, {"a", Num(4)}});
  EXPECT_EQ(Canonical(o), "{\"a\":4,\"ab\":3,\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}");
}

TEST(Writer, CanonicalLeavesOutSignatureAtEveryDepth) {
  // Only the exact key is dropped. A capital S or a trailing space makes another key, which stays,
  // and the search goes through arrays into the objects inside them.
  auto v =
      Parse(R"({"signature":"s","b":[{"signature":1,"Signature":2,"x":3}],"a":{"signature ":4}})");
  // A failed parse has to end the test here, since the lines below dereference v.
  ASSERT_TRUE(v);
  EXPECT_EQ(Canonical(*v), R"({"a":{"signature ":4},"b":[{"Signature":2,"x":3}]})");
  EXPECT_EQ(Stringify(*v),
            R"({"signature":"s","b":[{"signature":1,"Signature":2,"x":3}],"a":{"signature ":4}})");
}

TEST(Writer, NumbersAndAbsentValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // JSON has no NaN or infinity, so these become null, and negative zero loses its sign. The sum
  // 0.1 + 0.2 needs all 17 digits to read back as the same double. A null pointer is written like
  // Null(), and a member holding one keeps its key.
  V* v = Arr({Num(1e21), Num(-0.0), Num(std::nan("")), Num(kInf), Num(-kInf), Num(0.1 + 0.2),
              nullptr, Null(), Arr(), Obj(), Obj({{"u", nullptr}})});
  const char* want = R"([1e+21,0,null,null,null,0.30000000000000004,null,null,[],{},{"u":null}])";
  EXPECT_EQ(Stringify(v), want);
  EXPECT_EQ(Canonical(v), want);
  EXPECT_EQ(Stringify(nullptr), "null");
  EXPECT_EQ(Canonical(nullptr), "null");
  std::string out = "x";
  writeVal(out, Num(5), true);
  EXPECT_EQ(out, "x5");  // appends
}

TEST(Writer, JsQuoteEscapesAsJSONStringify) {
  // The input is a std::string because a C string would end at the NUL byte and turn that case
  // into an empty one.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"\t", R"("\t")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\x1F", R"("\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x0B", R"("\u000b")"},
      {"\"\\", R"("\"\\")"},
      {"a/b", R"("a/b")"},
      {"\x7F", "\"\x7F\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},
      {"x\xE2\x82", "\"x\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"long plain run of ascii text, then \xC3\xA9 and \"",
       "\"long plain run of ascii text, then \xC3\xA9 and \\\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(jsQuote(c.in), c.out) << c.in;
  // Keys and string values follow the same quoting, including the replacement of invalid bytes.
  EXPECT_EQ(Stringify(Obj({{"\xFF\n", Str("\xFF")}})), "{\"\xEF\xBF\xBD\\n\":\"\xEF\xBF\xBD\"}");
}

// The quoting rules, one character at a time, with no fast paths.
std::string slowQuote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = testutf8::sequenceAt(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // One byte at a time: a cut-off E2 82 gives two replacement characters. Since n is 0 here,
      // the step at the end of the loop would never move on.
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      out += c == '\b' ? "\\b" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\f' ? "\\f" : "\\r";
    } else if (c < 0x20) {
      // Room for the backslash, the u, four hex digits and the closing NUL.
      char u[7];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += static_cast<char>(c);
    }
    i += n;
  }
  return out + "\"";
}

TEST(Writer, JsQuoteOfAnyBytesAtAnyLengthFollowsTheRules) {
  // A fixed seed makes the texts the same on each run, so the printed i is enough to find a
  // failing one.
  std::mt19937_64 random(8785);
  const std::string pieces[] = {"a",
                                "plain ascii text ",
                                "\"",
                                "\\",
                                "\n",
                                std::string(1, '\0'),
                                "\x1f",
                                "\xC3\xA9",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80",
                                "\xFF",
                                "\xE2\x82",
                                "\xED\xA0\x80",
                                "\x7F",
                                "/"};
  for (int i = 0; i < 300; ++i) {
    std::string text;
    // Every tenth text is long, and the others aim at 0 to 63 bytes.
    std::size_t length = i % 10 == 0 ? 20000 : random() % 64;
    while (text.size() < length) text += pieces[random() % std::size(pieces)];
    // Whole pieces usually overshoot the length. Half of the texts keep the surplus and the rest
    // are trimmed to the exact size.
    if (random() % 2) text.resize(length);  // may cut a sequence in two
    ASSERT_EQ(jsQuote(text), slowQuote(text)) << i;
    ASSERT_EQ(Stringify(Str(text)), slowQuote(text)) << i;
  }
}

TEST(Writer, DeepValuesAreWrittenWithoutDeepRecursion) {
  V* v = Num(1);
  // Even steps wrap the value in an object and odd steps in an array, which makes 100000 of each.
  for (int i = 0; i < 200000; ++i) v = i % 2 ? Arr({v}) : Obj({{"k", v}});
  std::string text = Stringify(v);
  // An object adds the six characters of {"k":} and an array adds two. With the digit in the
  // middle that makes 800001.
  EXPECT_EQ(text.size(), 100000 * (6 + 2) + 1);
  EXPECT_EQ(Canonical(v), text);
}

}  // namespace
}  // namespace trainhelper::jsjson
