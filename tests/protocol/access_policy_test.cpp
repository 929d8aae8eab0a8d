// The access rules: the document's checks with the place of each fault, the
// texts of ports and selectors, and which streams the rules allow.
#include "meshproto/access_policy.h"

#include <gtest/gtest.h>

namespace meshproto {
namespace {

// Rule numbers in the matching table follow this order, counted from 1, and the round-trip test
// reads rules[0], rules[1] and rules[3] by position and expects four in all. Adding, removing or
// reordering a rule therefore changes expectations in both tests.
const char* const kFleetPolicy = R"({"rules": [
  {"from": ["tag:laptop"], "to": ["tag:runner:22", "tag:web:80,443,8000-8099"]},
  {"from": ["node:deploy-1"], "to": ["tag:db:5432"]},
  {"from": ["*"], "to": ["node:docs:443"]},
  {"from": ["tag:admin"], "to": ["*"]}
]})";

// Keeps a node's name and tags in one place; facts() builds the NodeFacts that the policy
// functions take from them on each call. Tags stand here without the "tag:" prefix that selectors
// carry.
struct Node {
  std::string name;
  std::vector<std::string> tags;
  NodeFacts facts() const { return NodeFacts{name, tags}; }
};

// Parses the fleet policy once and puts each case to firstAllowingRule, streamAllowed and
// allowedPorts, which must agree: a rule number from the first means true from the second and the
// port being in the set of the third. The checks after the loop cover whole port sets and the
// questions that have no port.
TEST(AccessRules, MatchingTable) {
  auto policy = parseAccessPolicy(kFleetPolicy);
  ASSERT_TRUE(policy) << policy.error().message;
  const std::vector<AccessRule>& rules = policy->rules;
  // An empty rule list is a policy that allows nothing, unlike the absent policy (std::nullopt)
  // further down, which allows everything.
  const std::vector<AccessRule> none;
  // deploy-1 and docs have no tags, so only a "node:" selector or "*" can match them. The admin
  // node is also tagged laptop, so rules 1 and 4 both apply to it, which is what tests the order
  // of rules.
  const Node laptop{"laptop", {"laptop"}}, runner1{"runner-1", {"runner", "ci"}},
      runner2{"runner-2", {"runner"}}, web{"web-1", {"web"}}, deploy{"deploy-1", {}},
      db{"db", {"db"}}, docs{"docs", {}}, admin{"ops", {"admin", "laptop"}};
  // from and to are references, so the nodes above must outlive the table.
  struct Case {
    const std::vector<AccessRule>* rules;  // null: no policy
    const Node& from;
    const Node& to;
    std::uint16_t port;
    // Counted from 1, so 2 means rules[1]; {} means that no rule allows the stream.
    std::optional<std::size_t> rule;  // the first rule that allows it
  };
  // For admin to runner1 on port 22, rule 1 matches through the laptop tag and rule 4 through
  // admin, and the earlier one is expected. On port 65535 rule 1 no longer covers the port, so the
  // answer is 4.
  const Case cases[] = {
      {&rules, laptop, runner1, 22, 1},    // a tag to a tag's port
      {&rules, laptop, runner1, 23, {}},   // not that port
      {&rules, runner1, runner2, 22, {}},  // no rule joins runners
      {&rules, runner1, laptop, 22, {}},   // rules have a direction
      {&rules, laptop, web, 80, 1},        // a comma list
      {&rules, laptop, web, 8000, 1},      // a range's first port
      {&rules, laptop, web, 8099, 1},      // and its last
      {&rules, laptop, web, 8100, {}},     // and past it
      {&rules, laptop, web, 444, {}},      // between list items
      {&rules, deploy, db, 5432, 2},       // a node by name
      {&rules, runner1, db, 5432, {}},     // another name
      {&rules, runner2, docs, 443, 3},     // "*" in from
      {&rules, db, docs, 80, {}},          // only that port
      {&rules, admin, db, 1, 4},           // "*" in to: every node, every port
      {&rules, admin, runner1, 22, 1},     // the first rule that allows it
      {&rules, admin, runner1, 65535, 4},  // "*" ports to the last one
      {&none, laptop, runner1, 22, {}},    // empty rules allow nothing
  };
  for (const Case& c : cases) {
    // The expectations below print no node names of their own; this adds, for instance, "laptop ->
    // runner-1:22" to a failure.
    SCOPED_TRACE(c.from.name + " -> " + c.to.name + ":" + std::to_string(c.port));
    EXPECT_EQ(firstAllowingRule(*c.rules, c.from.facts(), c.to.facts(), c.port), c.rule);
    // The explicit span passes a list that is present even when it is empty, so the case with no
    // rules must come out as denied.
    EXPECT_EQ(
        streamAllowed(std::span<const AccessRule>(*c.rules), c.from.facts(), c.to.facts(), c.port),
        c.rule.has_value());
    EXPECT_EQ(allowedPorts(*c.rules, c.from.facts(), c.to.facts()).contains(c.port),
              c.rule.has_value());
    // Runs for the denied cases too, so a port that the rules refuse must be open once there is no
    // policy.
    EXPECT_TRUE(streamAllowed(std::nullopt, c.from.facts(), c.to.facts(), c.port));  // no policy
  }
  // Rule 1 also names tag:runner:22, but 22 is missing here because web-1 lacks the runner tag:
  // only destinations that match the node add ports.
  EXPECT_EQ(allowedPorts(rules, laptop.facts(), web.facts()).text(), "80,443,8000-8099");
  // The set joins all matching rules instead of stopping at the first: port 22 from rule 1
  // together with every port from rule 4 gives "*".
  EXPECT_EQ(allowedPorts(rules, admin.facts(), runner1.facts()).text(), "*");
  // Rule 3 accepts any source, but its destination is the node docs, so it opens nothing between
  // runners.
  EXPECT_TRUE(allowedPorts(rules, runner1.facts(), runner2.facts()).empty());

  // Who sees whom: a rule in either direction.
  EXPECT_TRUE(connected(rules, runner1.facts(), laptop.facts()));
  EXPECT_TRUE(connected(rules, laptop.facts(), runner1.facts()));
  EXPECT_FALSE(connected(rules, runner1.facts(), runner2.facts()));
  EXPECT_TRUE(connected(rules, runner1.facts(), docs.facts()));
  // With an empty list nobody is connected, not even a pair that the fleet policy joins.
  EXPECT_FALSE(connected(none, laptop.facts(), runner1.facts()));
  // rules[1] goes from deploy-1 to tag:db, so it concerns a node at either end, and runner-1 at
  // neither.
  EXPECT_TRUE(concerns(rules[1], deploy.facts()));
  EXPECT_TRUE(concerns(rules[1], db.facts()));
  EXPECT_FALSE(concerns(rules[1], runner1.facts()));
  EXPECT_TRUE(concerns(rules[2], runner1.facts()));  // "*"
}

// Accepted text is parsed and written back in its canonical form; refused text must give the exact
// error message.
TEST(AccessRules, PortsAndSelectorsReadAndWriteOneForm) {
  struct Case {
    std::string text;
    std::string want;  // the canonical text, or the error
    bool ok;
  };
  // Canonical text is sorted and merged: in "80,81,82-90,85" the neighbours join and 85 falls
  // inside the range, leaving "80-90". A full range becomes "*" and a range of one port a single
  // number. The trailing comma in "22," leaves an empty item, which the error quotes as "".
  const Case ports[] = {
      {"22", "22", true},
      {"8000-8099", "8000-8099", true},
      {"443,80,8000-8099", "80,443,8000-8099", true},
      {"80,81,82-90,85", "80-90", true},
      {"*", "*", true},
      {"1-65535", "*", true},
      {"7-7", "7", true},
      {"0", "port 0 is out of range (1 to 65535)", false},
      {"65536", "port 65536 is out of range (1 to 65535)", false},
      {"99999", "port 99999 is out of range (1 to 65535)", false},
      {"90-80", "the range 90-80 runs backwards", false},
      {"22,", "\"\" is not a port (a port, a range A-B, a comma list of those, or *)", false},
      {"ssh", "\"ssh\" is not a port (a port, a range A-B, a comma list of those, or *)", false},
      {"+22", "\"+22\" is not a port (a port, a range A-B, a comma list of those, or *)", false},
      {"22,*", "* stands alone for every port, not in a list", false},
  };
  for (const Case& c : ports) {
    auto p = parsePortSet(c.text);
    // Must stop the test on a mismatch, since the next line reads either the value or the error
    // according to c.ok.
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? p->text() : p.error().message, c.want) << c.text;
  }
  // The quoted part shows where the fault lies: a bad name is reported with its selector alone
  // ("tag:Web"), a bad port with the whole destination ("tag:db:0"). The 64-letter tag is one past
  // the limit.
  const Case destinations[] = {
      {"*", "*", true},
      {"*:*", "*", true},
      {"*:22", "*:22", true},
      {"tag:web:443,80", "tag:web:80,443", true},
      {"node:db-1:5432", "node:db-1:5432", true},
      {"tag:web",
       "\"tag:web\" needs its ports: tag:web:PORTS (a port, a range A-B, a comma list "
       "of those, or *)",
       false},
      {"tag:Web:80",
       "\"tag:Web\": \"Web\" is not a valid tag (lower-case letters, digits and '-', "
       "at most 63 characters)",
       false},
      {"node:-db:80",
       "\"node:-db\": \"-db\" is not a valid host name (lower-case letters, digits "
       "and '-', not '-' at either end, at most 63 characters)",
       false},
      {"tag:" + std::string(64, 'a') + ":1",
       "\"tag:" + std::string(64, 'a') + "\": \"" + std::string(64, 'a') +
           "\" is not a valid tag (lower-case letters, "
           "digits and '-', at most 63 characters)",
       false},
      {"tag:db:0", "\"tag:db:0\": port 0 is out of range (1 to 65535)", false},
      {"group:x:1",
       "\"group:x:1\" is not a destination (*, *:PORTS, tag:NAME:PORTS or "
       "node:HOSTNAME:PORTS)",
       false},
  };
  for (const Case& c : destinations) {
    auto d = parseDestination(c.text);
    ASSERT_EQ(d.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? d->text() : d.error().message, c.want) << c.text;
  }
  EXPECT_EQ(parseSelector("tag:runner")->text(), "tag:runner");
  // A selector takes no ports, so everything after "tag:" is the name, and the colon in "db:22"
  // makes it invalid.
  EXPECT_EQ(parseSelector("tag:db:22").error().message,
            "\"tag:db:22\": \"db:22\" is not a valid tag (lower-case letters, digits and '-', at "
            "most 63 characters)");
  EXPECT_EQ(parseSelector("runner").error().message,
            "\"runner\" is not a selector (*, tag:NAME or node:HOSTNAME)");
}

TEST(AccessRules, BadDocumentsNameLineColumnAndFault) {
  struct Case {
    std::string document;
    std::string error;
  };
  const Case cases[] = {
      {"{\"rules\": [\n  {\"from\": [\"tag:laptop\"],\n   \"to\": [\"tag:Web:80\"]}\n]}",
       "policy line 3, column 11: \"tag:Web\": \"Web\" is not a valid tag (lower-case letters, "
       "digits and '-', at most 63 characters)"},
      {"{\"rules\": [], \"version\": 2}",
       "policy line 1, column 15: unknown key \"version\" (a policy holds only \"rules\")"},
      {"{\"rules\": [{\"from\": [\"*\"], \"to\": [\"*\"], \"ports\": [22]}]}",
       "policy line 1, column 41: unknown key \"ports\" (a rule holds \"from\" and \"to\")"},
      {"{\"rules\": [{\"from\": [\"*\"],\n\"to\": [\"tag:db:0\"]}]}",
       "policy line 2, column 8: \"tag:db:0\": port 0 is out of range (1 to 65535)"},
      {"{\"rules\": [{\"from\": [\"*\"], \"to\": [\"tag:db:65536\"]}]}",
       "policy line 1, column 35: \"tag:db:65536\": port 65536 is out of range (1 to 65535)"},
      {"{\"rules\": [{\"from\": [\"team:x\"], \"to\": [\"*\"]}]}",
       "policy line 1, column 22: \"team:x\" is not a selector (*, tag:NAME or node:HOSTNAME)"},
      {"{\"rules\": [{\"from\": [\"node:Docs\"], \"to\": [\"*\"]}]}",
       "policy line 1, column 22: \"node:Docs\": \"Docs\" is not a valid host name (lower-case "
       "letters, digits and '-', not '-' at either end, at most 63 characters)"},
      {"{\"rules\": [{\"from\": \"*\", \"to\": [\"*\"]}]}",
       "policy line 1, column 21: \"from\" must be an array, not a string"},
      {"{\"rules\": [{\"from\": [22], \"to\": [\"*\"]}]}",
       "policy line 1, column 22: each of \"from\" must be a string, not a number"},
      {"{\"rules\": [{\"from\": [], \"to\": [\"*\"]}]}",
       "policy line 1, column 21: \"from\" must hold at least one selector"},
      {"{\"rules\": [{\"from\": [\"*\"]}]}", "policy line 1, column 12: the rule has no \"to\""},
      {"{\"rules\": [\"*\"]}", "policy line 1, column 12: a rule must be an object, not a string"},
      {"{\"rules\": {}}", "policy line 1, column 11: \"rules\" must be an array, not an object"},
      {"{}", "policy line 1, column 1: the policy has no \"rules\""},
      {"[]", "policy line 1, column 1: the policy must be an object, not an array"},
      {"{\"rules\": [], \"rules\": []}", "policy line 1, column 15: the key \"rules\" comes twice"},
      {"{\"rules\": [\n  {\"from\": [\"*\"] \"to\": [\"*\"]}]}",
       "policy line 2, column 18: not JSON: ',' or '}' should be here"},
      {"{\"rules\": [\n", "policy line 2, column 1: the document ends where a value should be"},
      {"{\"rules\": []} x", "policy line 1, column 15: text after the end of the document"},
      {"{\"r\u00e9gles\": []}",
       "policy line 1, column 2: unknown key \"r\u00e9gles\" (a policy holds only \"rules\")"},
      {"{\"a\u00e9\": 1, \"b\": 2}",  // columns count characters, not bytes
       "policy line 1, column 2: unknown key \"a\u00e9\" (a policy holds only \"rules\")"},
      {"{\"rules\": [{\"from\": [\"tag:\\u0041\"], \"to\": [\"*\"]}]}",
       "policy line 1, column 22: \"tag:A\": \"A\" is not a valid tag (lower-case letters, digits "
       "and '-', at most 63 characters)"},
  };
  for (const Case& c : cases) {
    auto p = parseAccessPolicy(c.document);
    ASSERT_FALSE(p) << c.document;
    EXPECT_EQ(p.error().message, c.error) << c.document;
  }
  // The two bytes are one UTF-8 character outside any string, so the fault is at column 1 and the
  // valid object after it is not reached.
  auto p = parseAccessPolicy("\xc3\xa9 {}");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "policy line 1, column 1: not JSON: a value should be here");
}

TEST(AccessRules, DocumentsRoundTripAndEmptyRulesAreAPolicy) {
  auto p = parseAccessPolicy(kFleetPolicy);
  ASSERT_TRUE(p) << p.error().message;
  // Guards the indexing below, which goes up to rules[3].
  ASSERT_EQ(p->rules.size(), 4u);
  EXPECT_EQ(renderAccessRule(p->rules[0]),
            "{\"from\":[\"tag:laptop\"],\"to\":[\"tag:runner:22\",\"tag:web:80,443,8000-8099\"]}");
  EXPECT_EQ(renderAccessRule(p->rules[3]), "{\"from\":[\"tag:admin\"],\"to\":[\"*\"]}");
  // Compares parsed policies, not texts, because rendering does not keep the spacing of the source
  // document.
  auto back = parseAccessPolicy(renderAccessPolicy(*p));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, *p);
  auto rule = parseAccessRule(renderAccessRule(p->rules[1]));
  ASSERT_TRUE(rule);
  EXPECT_EQ(*rule, p->rules[1]);

  // An empty list must parse successfully and render again as a policy, so that "allow nothing"
  // survives being written out and read back.
  auto empty = parseAccessPolicy("{\"rules\": []}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rules.empty());
  EXPECT_EQ(renderAccessPolicy(*empty), "{\"rules\": []}\n");
}

TEST(AccessRules, TagsOfANodeAreCheckedAsAWhole) {
  // The last tag has exactly 63 characters, the longest allowed.
  EXPECT_TRUE(checkTags(std::vector<std::string>{"runner", "ci-2", std::string(63, 'x')}));
  EXPECT_EQ(checkTags(std::vector<std::string>{"ci", "ci"}).error().message,
            "the tag \"ci\" comes twice");
  EXPECT_EQ(
      checkTags(std::vector<std::string>{"CI"}).error().message,
      "\"CI\" is not a valid tag (lower-case letters, digits and '-', at most 63 characters)");
  // t0 to t16 are 17 distinct, valid tags, so the count is the only fault left to report.
  std::vector<std::string> many;
  for (int i = 0; i < 17; ++i) many.push_back("t" + std::to_string(i));
  EXPECT_EQ(checkTags(many).error().message, "a node has at most 16 tags");
  EXPECT_TRUE(validTag("-x-"));  // tags are not host names
  EXPECT_FALSE(validNodeName("-x-"));
  EXPECT_FALSE(validTag(""));
}

}  // namespace
}  // namespace meshproto
