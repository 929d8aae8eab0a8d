/*
 * Compares isID with a reference regular expression on sample texts and around the length limit.
 */
#include "brain/text_match.h"

#include <gtest/gtest.h>

// The reference patterns.
#include <regex>

#include "sample_texts.h"

namespace trainhelper::brain {
namespace {

using testing::sampleTexts;

TEST(IsID, MatchesTheIDPattern) {
  const std::regex id("^[0-9][0-9A-Za-z._-]{0,80}$");
  // The explicit length 12 keeps the final NUL, which a plain literal would lose.
  for (const std::string& t : sampleTexts(std::string("0aZ._-/ \n#\xC3\x00", 12), 4)) {
    ASSERT_EQ(isID(t), std::regex_search(t, id)) << ::testing::PrintToString(t);
  }
  // One digit and up to 80 more characters: 81 is the longest match.
  for (std::size_t len : {80, 81, 82, 200}) {
    const std::string t = "1" + std::string(len - 1, 'a');
    EXPECT_EQ(isID(t), len <= 81) << len;
    EXPECT_EQ(isID(t), std::regex_search(t, id)) << len;
  }
  EXPECT_FALSE(isID("12\n"));  // "$" is the very end of the text
}

}  // namespace
}  // namespace trainhelper::brain
