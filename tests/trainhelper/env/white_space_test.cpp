// Trimming white space at both ends (env/white_space.h).
#include "env/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace trainhelper {
namespace {

TEST(TrimSpace, RemovesASCIIAndUnicodeWhiteSpaceAtBothEnds) {
  struct row {
    std::string text, want;
  };
  const row rows[] = {
      {"", ""},
      {" \t\v\f\r\n", ""},
      {" 12 1 0\t", "12 1 0"},
      {"\xC2\xA0"
       "12\xE3\x80\x80",
       "12"},
      {"\xE2\x80\x8A"
       "1 2"
       "\xE2\x80\xA8\xE2\x80\xA9",
       "1 2"},
      {"\xE2\x80\x8B"
       "12",
       "\xE2\x80\x8B"
       "12"},  // zero-width space is no white space
      {"1\xC2\xA0"
       "2",
       "1\xC2\xA0"
       "2"},
      {"\xA0"
       "12",
       "\xA0"
       "12"},  // a lone continuation byte stays
  };
  for (const row& r : rows)
    EXPECT_EQ(trimSpace(r.text), r.want) << ::testing::PrintToString(r.text);
}

}  // namespace
}  // namespace trainhelper
