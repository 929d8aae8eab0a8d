// The line and word splitters: one table of cases over every rule, and each
// word rule against the regular expression it stands for.
#include "env/split.h"

#include <gtest/gtest.h>

// The reference patterns.
#include <regex>

#include "sample_texts.h"

namespace trainhelper {
namespace {

using pieces = std::vector<std::string>;
using splitter = pieces (*)(std::string_view);

struct splitCase {
  const char* rule;
  splitter split;
  std::string text;
  pieces want;
};

#define RULE(f) #f, f

TEST(Split, EachRuleCutsAndKeepsWhatItsNameSays) {
  const splitCase cases[] = {
      {RULE(splitLinesKeepEmpty), "", {""}},
      {RULE(splitLinesKeepEmpty), "a\n", {"a", ""}},
      {RULE(splitLinesKeepEmpty), "a\n\nb", {"a", "", "b"}},
      {RULE(splitLinesKeepEmpty), "a\r\n b \n", {"a\r", " b ", ""}},
      {RULE(splitLinesKeepEmpty), "\n", {"", ""}},
      {RULE(splitLinesKeepEmpty), "x\ry", {"x\ry"}},

      {RULE(splitLinesDropEmptyStripCR), "a\r\n\r\n b\n\n", {"a", " b"}},
      {RULE(splitLinesDropEmptyStripCR), "", {}},
      {RULE(splitLinesDropEmptyStripCR), "\n\n\r\n", {}},
      {RULE(splitLinesDropEmptyStripCR), "x", {"x"}},
      {RULE(splitLinesDropEmptyStripCR), "\r\r\nq\t \n", {"\r", "q\t "}},
      {RULE(splitLinesDropEmptyStripCR), "a\rb\nc", {"a\rb", "c"}},
      {RULE(splitLinesDropEmptyStripCR), std::string("n\0l\n", 4), {std::string("n\0l", 3)}},

      {RULE(splitWordsSpaceTabLF), "", {}},
      {RULE(splitWordsSpaceTabLF), " \t\n", {}},
      {RULE(splitWordsSpaceTabLF), "12 1 0", {"12", "1", "0"}},
      {RULE(splitWordsSpaceTabLF), "  12\t 1\n\n0  ", {"12", "1", "0"}},
      {RULE(splitWordsSpaceTabLF), "12 1 0\r", {"12", "1", "0\r"}},
      {RULE(splitWordsSpaceTabLF), "a\fb\vc", {"a\fb\vc"}},

      {RULE(splitSpaceRunsKeepEnds), "", {""}},
      {RULE(splitSpaceRunsKeepEnds), "12 1 0", {"12", "1", "0"}},
      {RULE(splitSpaceRunsKeepEnds), " 12\t\r\n1 ", {"", "12", "1", ""}},
      {RULE(splitSpaceRunsKeepEnds), " ", {"", ""}},
      {RULE(splitSpaceRunsKeepEnds), "a\fb\vc", {"a", "b\vc"}},
  };
  for (const splitCase& c : cases) {
    EXPECT_EQ(c.split(c.text), c.want) << c.rule << "(" << ::testing::PrintToString(c.text) << ")";
  }
}

using testing::sampleTexts;

// The non-empty pieces of a regular-expression split of text at sep.
pieces patternWords(const std::string& text, const std::regex& sep) {
  pieces want;
  for (std::sregex_token_iterator it(text.begin(), text.end(), sep, -1), end; it != end; ++it) {
    if (it->length() > 0) want.push_back(*it);
  }
  return want;
}

TEST(Split, WordsMatchTheWordSeparatorPattern) {
  const std::regex sep("[ \t\n]+");
  for (const std::string& text : sampleTexts(std::string("a \t\n\r\v", 6), 5)) {
    ASSERT_EQ(splitWordsSpaceTabLF(text), patternWords(text, sep))
        << ::testing::PrintToString(text);
  }
}

TEST(Split, SpaceRunsMatchTheWhiteSpacePattern) {
  // "\s" here is space, tab, line feed, form feed and carriage return only.
  const std::regex space("[ \t\n\f\r]+");
  for (const std::string& t : sampleTexts(std::string("a \t\n\f\r\v", 7), 4)) {
    pieces all = splitSpaceRunsKeepEnds(t);
    pieces words;
    for (const std::string& p : all) {
      if (!p.empty()) words.push_back(p);
    }
    ASSERT_EQ(words, patternWords(t, space)) << ::testing::PrintToString(t);
    // A separator in front leaves an empty first piece, as a pattern split does.
    ASSERT_EQ(all.front().empty(), t.empty() || std::regex_search(t, std::regex("^[ \t\n\f\r]")));
  }
}

}  // namespace
}  // namespace trainhelper
