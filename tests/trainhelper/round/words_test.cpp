/*
 * Checks two line helpers in different ways: field() against results written out by hand,
 * isGateLine() against a regular expression run on the same text. The tests share no state, and
 * both use EXPECT, so one run reports each row that differs.
 */
#include "round/words.h"

#include <gtest/gtest.h>

// The reference patterns.
#include <regex>

#include "round/red_rules.h"

namespace trainhelper::round {
namespace {

// An empty result has two meanings: the key's line has nothing after the space, or no line fits
// the key. Callers can't tell these apart from the result alone.
TEST(Field, TakesTheFirstLineWithTheKeyAndASpace) {
  struct row {
    std::string text, key, want;
  };
  const row rows[] = {
      {"do fast\nids 12 13", "ids", "12 13"},
      {"do fast\nids 12 13", "do", "fast"},
      {"ids\nids \nids 7", "ids", ""},      // "ids " is the first line that fits
      {"ids\nids 7", "ids", "7"},           // "ids" alone is too short
      {"idsx 1\nids 2", "ids", "2"},        // the key must end at the space
      {"gather 30\r\n", "gather", "30\r"},  // nothing but the line feed is removed
      {"first 1\nfirst 2", "first", "1"},
      {"", "do", ""},
      {"do  two  spaces", "do", " two  spaces"},
      {"second 3", "first", ""},
  };
  for (const row& r : rows) {
    EXPECT_EQ(field(r.text, r.key), r.want) << r.text << " / " << r.key;
  }
}

TEST(GateLine, MatchesTheGateLinePattern) {
  // The space after the name is part of the pattern, so "GATE-EXIT tsc" and "GATE-EXIT tscx 1"
  // fail while "GATE-EXIT i18n " passes. The second alternative makes the empty line count as a
  // gate line.
  const std::regex gate("^GATE-EXIT (vitest|tsc|i18n|gate) |^$");
  std::vector<std::string> texts = {"GATE-EXIT vitest 1",
                                    "GATE-EXIT tsc 2",
                                    "GATE-EXIT i18n ",
                                    "GATE-EXIT gate 1",
                                    "GATE-EXIT lint 1",
                                    "GATE-EXIT tsc",
                                    "GATE-EXIT tscx 1",
                                    "GATE-EXIT  tsc 1",
                                    "gate-exit tsc 1",
                                    " GATE-EXIT tsc 1",
                                    "GATE-EXIT\ttsc 1",
                                    "GATE-EXIT tsc\t1",
                                    "",
                                    "\r",
                                    "x",
                                    "GATE-EXIT vitest 1\r",
                                    "GATE-EXIT "};
  for (const std::string& t : texts) {
    // The first alternative has no end anchor, so regex_search is needed; regex_match would reject
    // "GATE-EXIT tsc 2" for the text after the space.
    EXPECT_EQ(isGateLine(t), std::regex_search(t, gate)) << t;
  }
}

}  // namespace
}  // namespace trainhelper::round
