/*
 * Checks the rules that choose the next step after a failed round, using tables of inputs and
 * expected words. The fail lines are first compared with those of the base, and the check's own
 * summary lines are set apart from concrete failures. redPlain makes a local choice from that and
 * from the number of IDs, and redGuard then weighs a proposed act against the local one. splitOK
 * separately judges whether two lists divide the IDs. The functions are called directly with text,
 * so no process or folder is involved.
 */
#include "round/red_rules.h"

#include <gtest/gtest.h>

namespace trainhelper::round {
namespace {

TEST(Added, GivesEveryFailLineWhenTheBaseIsEmpty) {
  // With an empty base nothing is filtered: the blank line and the second a both stay.
  EXPECT_EQ(added("a\n\na\nb", ""), (std::vector<std::string>{"a", "", "a", "b"}));
}

TEST(Added, GivesEachNewLineOnceInFailOrder) {
  // The second b is dropped as a repeat and x because the base has it. A line found only in the
  // base, such as y, has no effect.
  EXPECT_EQ(added("b\na\nc\nb\nx", "x\ny"), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(added("t1 failed", "t1 failed"), std::vector<std::string>{});
}

TEST(Added, ComparesLinesByteForByte) {
  // A carriage return at the end makes every line new.
  EXPECT_EQ(added("a\r\nb\r", "a\nb"), (std::vector<std::string>{"a\r", "b\r"}));
}

TEST(OwnFails, DropsEmptyLinesAndTheFourOwnSummaries) {
  // The lint summary is not one of the four, so it stays, and a lone carriage return is not an
  // empty line.
  EXPECT_EQ(ownFails({"", "GATE-EXIT vitest 1", "GATE-EXIT tsc 2", "GATE-EXIT i18n 1",
                      "GATE-EXIT gate 1", "GATE-EXIT lint 1", "t1 failed", "\r"}),
            (std::vector<std::string>{"GATE-EXIT lint 1", "t1 failed", "\r"}));
}

TEST(RedPlain, FollowsTheLocalRuleInOrder) {
  struct row {
    std::size_t ids;
    std::string fails, base;
    bool cut;
    std::string want;
  };
  // Without new lines the answer is pass, or regate_full when the output was cut. With new lines,
  // one ID gives fail_one and any other number gives each. Empty fails and base texts do not count
  // as a pass.
  const row rows[] = {
      {0, "", "", false, "each"},
      {1, "", "", false, "fail_one"},
      {3, "t1 failed", "t1 failed", false, "pass"},
      {3, "t1 failed", "t1 failed", true, "regate_full"},  // the cut test comes first
      {3, "GATE-EXIT tsc 2", "x", true, "regate_full"},
      {1, "GATE-EXIT tsc 2", "x", false, "fail_one"},
      {3, "GATE-EXIT tsc 2", "x", false, "each"},
      {3, "t2 failed", "x", true, "each"},                 // an own failure is new
      {1, "t1 failed\r", "t1 failed", false, "fail_one"},  // CR line ends differ
      {2, "x\n\nx", "x", false, "pass"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(redPlain(r.ids, r.fails, r.base, r.cut), r.want)
        << r.ids << " " << r.fails << " / " << r.base << " cut " << r.cut;
  }
}

TEST(RedGuard, LetsPassStandOnlyOnConcreteNewFailures) {
  struct row {
    std::string act, local, fails, base, want;
  };
  // Acts other than pass go through unchanged, except that fail_one yields to a local pass. A pass
  // against the local word needs a new concrete failure and no new foreign summary: the lint line
  // blocks it until the base has that line too.
  const row rows[] = {
      {"fail_one", "pass", "", "", "pass"},
      {"fail_one", "each", "", "", "fail_one"},
      {"halve", "each", "", "", "halve"},
      {"regate_full", "pass", "", "", "regate_full"},
      {"pass", "pass", "", "", "pass"},
      {"pass", "each", "", "", "each"},
      {"pass", "each", "GATE-EXIT vitest 1\nt2 failed", "x", "pass"},
      {"pass", "fail_one", "GATE-EXIT gate 1", "x", "fail_one"},
      {"pass", "each", "GATE-EXIT lint 1\nt2 failed", "x", "each"},
      {"pass", "each", "GATE-EXIT lint 1\nt2 failed", "GATE-EXIT lint 1", "pass"},
      {"pass", "each", "t2 failed", "", "pass"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(redGuard(r.act, r.local, r.fails, r.base), r.want)
        << r.act << " " << r.local << " " << r.fails << " / " << r.base;
  }
}

TEST(SplitOK, NeedsTwoNonEmptyListsThatCoverTheIDsExactlyOnce) {
  using list = std::vector<std::string>;
  struct row {
    list first, second, ids;
    bool want;
  };
  // Order within the lists does not matter, but an ID that is shared, left out or different by a
  // carriage return spoils the split.
  const row rows[] = {
      {{"1", "2"}, {"3"}, {"1", "2", "3"}, true},
      {{"3"}, {"2", "1"}, {"1", "2", "3"}, true},
      {{"1", "2"}, {"2", "3"}, {"1", "2", "3"}, false},
      {{"1", "2"}, {}, {"1", "2"}, false},
      {{}, {}, {}, false},
      {{"1"}, {"2"}, {"1", "2", "3"}, false},
      {{"1"}, {"1"}, {"1", "1"}, false},  // repeated IDs can never be split
      {{"1"}, {"2\r"}, {"1", "2"}, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(splitOK(r.first, r.second, r.ids), r.want)
        << ::testing::PrintToString(r.first) << ::testing::PrintToString(r.second);
  }
}

}  // namespace
}  // namespace trainhelper::round
