/*
 * Checks the text helpers of mesh/base against exact expected results: quoting, splitting and
 * joining host and port, recognising IP literals, and changing or ignoring letter case. The tests
 * share no state and can run in any order. The split and join tests mirror each other: brackets
 * come off an IPv6 host on the way in and go back on around a host with a colon.
 */
#include "mesh/base/text_forms.h"

#include <gtest/gtest.h>

namespace mesh {
namespace {

TEST(Quote, WritesEscapesAsTheMessagesNeedThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"build-7", R"("build-7")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff"
       "a\xc3",
       R"("\xffa\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"é ü 日本", "\"é ü 日本\""},
      {"\xc2\xa0", R"("\u00a0")"},  // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen, a format character
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself prints
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji, a symbol
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag, a format character
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// An empty err marks a case that must succeed. Errors quote the whole input after "address",
// except for the empty input, whose message has no such prefix.
TEST(SplitHostPort, SplitsAndNamesTheTextInItsErrors) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"127.0.0.1:22", "127.0.0.1", "22", ""},
      {"[::1]:22", "::1", "22", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"[fe80::1%eth0]:http", "fe80::1%eth0", "http", ""},
      {"", "", "", "missing port in address"},
      {"build-7", "", "", "address build-7: missing port in address"},
      {"::1:22", "", "", "address ::1:22: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]x:2", "", "", "address [::1]x:2: missing port in address"},
      {"[::1]:2:3", "", "", "address [::1]:2:3: too many colons in address"},
      {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
      {"a]b:1", "", "", "address a]b:1: unexpected ']' in address"},
      {"[a]:1]", "", "", "address [a]:1]: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in);
    if (c.err.empty()) {
      // ASSERT leaves the test here, because reading host and port below needs a result that holds
      // a value.
      ASSERT_TRUE(got) << c.in << ": " << got.error().message;
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, c.err);
    }
  }
}

TEST(JoinHostPort, BracketsHostsWithAColon) {
  EXPECT_EQ(joinHostPort("100.64.0.7", "22"), "100.64.0.7:22");
  EXPECT_EQ(joinHostPort("fd5e::7", "22"), "[fd5e::7]:22");
  EXPECT_EQ(joinHostPort("", "80"), ":80");
}

TEST(IsIPLiteral, AcceptsPlainAddressesOnly) {
  for (const char* yes : {"100.64.0.7", "0.0.0.0", "::1", "fd5e:1c2b:9a00::7", "::ffff:1.2.3.4"}) {
    EXPECT_TRUE(isIPLiteral(yes)) << yes;
  }
  // A leading zero, a zone, brackets and a leading space each make the text something other than a
  // plain address.
  for (const char* no : {"", "build-7", "1.2.3", "01.2.3.4", "1.2.3.4.5", "256.1.1.1",
                         "fe80::1%eth0", "[::1]", " 1.2.3.4"}) {
    EXPECT_FALSE(isIPLiteral(no)) << no;
  }
}

TEST(CaseRules, FollowUnicodeSimpleMappings) {
  EXPECT_EQ(lowerText("Build-7.MESH.Internal"), "build-7.mesh.internal");
  EXPECT_EQ(lowerText("ÄÖÜ ΣΑΣ"), "äöü σασ");
  EXPECT_EQ(lowerText("İ"), "i");  // the simple mapping, one character
  // A byte that is not valid UTF-8 becomes U+FFFD, written ef bf bd.
  EXPECT_EQ(lowerText("a\xff"), "a\xef\xbf\xbd");
  EXPECT_TRUE(equalFold("BUILD-7", "build-7"));
  // Folding pairs single characters: the capital sharp s matches the small one.
  EXPECT_TRUE(equalFold("Straße", "STRAẞE"));
  EXPECT_TRUE(equalFold("\xe2\x84\xaa", "k"));  // Kelvin sign
  EXPECT_FALSE(equalFold("build-7", "build-70"));
  EXPECT_FALSE(equalFold("é", "e"));
}

}  // namespace
}  // namespace mesh
