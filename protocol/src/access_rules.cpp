// Tags, port sets, selectors and destinations as text, and the rules'
// matching.
#include <algorithm>
#include <charconv>

#include "meshproto/access_policy.h"

namespace meshproto {

namespace {

// Plain ranges keep the answer independent of the locale, and upper-case letters are refused, not
// folded.
bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// These texts spell out 63, while validTag tests kMaxTagBytes, so the two must be changed
// together.
constexpr const char* kTagForm = "lower-case letters, digits and '-', at most 63 characters";
constexpr const char* kNameForm =
    "lower-case letters, digits and '-', not '-' at either end, at most 63 characters";
constexpr const char* kPortsForm = "a port, a range A-B, a comma list of those, or *";

std::string quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// A port number of 1 to 65535 in decimal.
Result<std::uint16_t> portOf(std::string_view s) {
  // At most five digits means at most 99999, which cannot overflow `value`; that is why the result
  // of from_chars goes unchecked below. Leading zeros pass, so "00080" is port 80.
  if (s.empty() || s.size() > 5 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(quoted(s) + " is not a port (" + kPortsForm + ")");
  }
  unsigned value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  if (value == 0 || value > 65535) {
    return fail("port " + std::string(s) + " is out of range (1 to 65535)");
  }
  return static_cast<std::uint16_t>(value);
}

// Brings ranges into the form PortSet::contains relies on: sorted by first port, with no overlaps
// and no touching neighbours. For example 85-100, 80-90 and 101 are sorted to 80-90, 85-100, 101
// and merge into 80-101.
void normalise(std::vector<PortRange>& ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const PortRange& a, const PortRange& b) { return a.first < b.first; });
  std::vector<PortRange> merged;
  for (const PortRange& r : ranges) {
    // The sum is done in unsigned, so a range ending at 65535 gives 65536 and does not wrap to 0.
    // The + 1 also joins ranges that only touch, such as 80-89 and 90.
    if (!merged.empty() && static_cast<unsigned>(r.first) <= merged.back().last + 1u) {
      // The larger end is kept because a range may lie inside the one before it: 1-100 followed by
      // 5-10 must stay 1-100.
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  ranges = std::move(merged);
}

bool hasTag(const NodeFacts& node, std::string_view tag) {
  return std::find(node.tags.begin(), node.tags.end(), tag) != node.tags.end();
}

// An empty list matches no node, so a rule without sources allows nothing.
bool anyMatches(const std::vector<Selector>& selectors, const NodeFacts& node) {
  return std::any_of(selectors.begin(), selectors.end(),
                     [&](const Selector& s) { return matches(s, node); });
}

}  // namespace

// A '-' may stand at either end of a tag, unlike in a node name.
bool validTag(std::string_view tag) {
  return !tag.empty() && tag.size() <= kMaxTagBytes &&
         std::all_of(tag.begin(), tag.end(), nameChar);
}

// validTag comes first because it refuses the empty name, for which front() and back() would be
// undefined.
bool validNodeName(std::string_view name) {
  return validTag(name) && name.front() != '-' && name.back() != '-';
}

// The count is checked first, which also bounds the pairwise search for duplicates below.
Result<void> checkTags(std::span<const std::string> tags) {
  if (tags.size() > kMaxTagsPerNode) {
    return fail("a node has at most " + std::to_string(kMaxTagsPerNode) + " tags");
  }
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (!validTag(tags[i])) {
      return fail(quoted(tags[i]) + " is not a valid tag (" + kTagForm + ")");
    }
    // Only the tags before i are searched, so a tag does not find itself and the fault is raised
    // at its second appearance.
    if (std::find(tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(i), tags[i]) !=
        tags.begin() + static_cast<std::ptrdiff_t>(i)) {
      return fail("the tag " + quoted(tags[i]) + " comes twice");
    }
  }
  return {};
}

// Needs normalised ranges. upper_bound finds the first range that starts after the port, so only
// the one before it can hold the port. With 22 and 80-90, port 85 lands on 80-90 and is in, while
// port 50 lands on 22 and is out. If the search stops at begin(), the port lies below every range
// or there are none.
bool PortSet::contains(std::uint16_t port) const {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), port,
                             [](std::uint16_t p, const PortRange& r) { return p < r.first; });
  return it != ranges.begin() && port <= std::prev(it)->last;
}

void PortSet::add(const PortSet& other) {
  if (other.empty()) return;
  ranges.insert(ranges.end(), other.ranges.begin(), other.ranges.end());
  // The appended ranges stand out of order until this runs, and contains() searches by order.
  normalise(ranges);
}

// Writes the ranges in the form parsePortSet reads, a single port without its end: "22,80-90".
std::string PortSet::text() const {
  if (isAll()) return "*";
  std::string out;
  for (const PortRange& r : ranges) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(r.first);
    if (r.last != r.first) out += "-" + std::to_string(r.last);
  }
  return out;
}

// Returns normalised ranges, so the text of the result may differ from the input: "90,80-89" comes
// back as "80-90".
Result<PortSet> parsePortSet(std::string_view text) {
  if (text == "*") return PortSet::all();
  PortSet set;
  std::size_t start = 0;
  // Each round takes one item up to the next comma. An empty item, as in "80," or "80,,90",
  // reaches portOf and is refused there.
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view item =
        text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (item == "*") return fail("* stands alone for every port, not in a list");
    // Only the first dash splits. In "1-2-3" the end is read as "2-3", which portOf refuses, and
    // without a dash substr takes the whole item.
    std::size_t dash = item.find('-');
    auto first = portOf(item.substr(0, dash));
    if (!first) return std::unexpected(first.error());
    std::uint16_t last = *first;
    if (dash != std::string_view::npos) {
      auto end = portOf(item.substr(dash + 1));
      if (!end) return std::unexpected(end.error());
      // Equal ends are fine: "80-80" is the single port 80.
      if (*end < *first) return fail("the range " + std::string(item) + " runs backwards");
      last = *end;
    }
    set.ranges.push_back(PortRange{*first, last});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  normalise(set.ranges);
  return set;
}

std::string Selector::text() const {
  switch (kind) {
    case Kind::Any:
      return "*";
    case Kind::Tag:
      return "tag:" + name;
    case Kind::Node:
      return "node:" + name;
  }
  return "*";
}

// The prefix picks the kind and the rest is checked by that kind's own rule. "*" gives a default
// Selector, so the defaults of Selector must go on meaning any node.
Result<Selector> parseSelector(std::string_view text) {
  if (text == "*") return Selector{};
  if (text.starts_with("tag:")) {
    std::string_view tag = text.substr(4);
    if (!validTag(tag)) {
      return fail(quoted(text) + ": " + quoted(tag) + " is not a valid tag (" + kTagForm + ")");
    }
    return Selector{Selector::Kind::Tag, std::string(tag)};
  }
  if (text.starts_with("node:")) {
    std::string_view name = text.substr(5);
    if (!validNodeName(name)) {
      return fail(quoted(text) + ": " + quoted(name) + " is not a valid host name (" + kNameForm +
                  ")");
    }
    return Selector{Selector::Kind::Node, std::string(name)};
  }
  return fail(quoted(text) + " is not a selector (*, tag:NAME or node:HOSTNAME)");
}

std::string Destination::text() const {
  // The short form is used only if both halves are unlimited; any node on port 22 is written
  // "*:22".
  if (who.kind == Selector::Kind::Any && ports.isAll()) return "*";
  return who.text() + ":" + ports.text();
}

// Splits at the colon before the ports, which for tag: and node: is the second one. In
// "tag:web:80" the colons are at 3 and 7, so the selector is "tag:web" and the ports are "80". In
// "*:80" it is the one at 1.
Result<Destination> parseDestination(std::string_view text) {
  if (text == "*") return Destination{Selector{}, PortSet::all()};
  std::size_t colon = std::string_view::npos;
  if (text.starts_with("*:")) {
    colon = 1;
  } else if (text.starts_with("tag:") || text.starts_with("node:")) {
    colon = text.find(':', text.find(':') + 1);
    if (colon == std::string_view::npos) {
      // The selector is checked before the missing ports are reported, so "tag:Web" is told that
      // its tag is wrong and not merely that ports are needed.
      auto who = parseSelector(text);
      if (!who) return std::unexpected(who.error());
      return fail(quoted(text) + " needs its ports: " + std::string(text) + ":PORTS (" +
                  kPortsForm + ")");
    }
  } else {
    return fail(quoted(text) +
                " is not a destination (*, *:PORTS, tag:NAME:PORTS or node:HOSTNAME:PORTS)");
  }
  auto who = parseSelector(text.substr(0, colon));
  if (!who) return std::unexpected(who.error());
  auto ports = parsePortSet(text.substr(colon + 1));
  // The port error may name just one item of the list, so the whole destination text is passed
  // along with it.
  if (!ports) return fail(quoted(text), ports.error());
  return Destination{std::move(*who), std::move(*ports)};
}

bool matches(const Selector& selector, const NodeFacts& node) {
  switch (selector.kind) {
    case Selector::Kind::Any:
      return true;
    case Selector::Kind::Tag:
      return hasTag(node, selector.name);
    case Selector::Kind::Node:
      return node.name == selector.name;
  }
  // A kind outside the three cases matches no node and so grants nothing.
  return false;
}

// True if the node stands on either side of the rule. Ports play no part.
bool concerns(const AccessRule& rule, const NodeFacts& node) {
  return anyMatches(rule.from, node) ||
         std::any_of(rule.to.begin(), rule.to.end(),
                     [&](const Destination& d) { return matches(d.who, node); });
}

// Rules only ever add ports, so their order does not matter and overlaps merge in PortSet::add. If
// nothing matches, the set is empty.
PortSet allowedPorts(std::span<const AccessRule> rules, const NodeFacts& from,
                     const NodeFacts& to) {
  PortSet out;
  for (const AccessRule& rule : rules) {
    if (!anyMatches(rule.from, from)) continue;
    for (const Destination& d : rule.to) {
      if (matches(d.who, to)) out.add(d.ports);
    }
  }
  return out;
}

// Counts from 1, so the first rule gives 1 and not 0; take 1 off before using the result as an
// index. No value means that no rule allows the port.
std::optional<std::size_t> firstAllowingRule(std::span<const AccessRule> rules,
                                             const NodeFacts& from, const NodeFacts& to,
                                             std::uint16_t port) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!anyMatches(rules[i].from, from)) continue;
    for (const Destination& d : rules[i].to) {
      if (matches(d.who, to) && d.ports.contains(port)) return i + 1;
    }
  }
  return std::nullopt;
}

// Absent rules and an empty list are opposites: without a value every stream is allowed, while an
// empty span allows none.
bool streamAllowed(std::optional<std::span<const AccessRule>> rules, const NodeFacts& from,
                   const NodeFacts& to, std::uint16_t port) {
  return !rules || firstAllowingRule(*rules, from, to, port).has_value();
}

// One direction is enough, so swapping a and b gives the same answer. Only selectors are compared:
// a rule for a single port already connects the two nodes.
bool connected(std::span<const AccessRule> rules, const NodeFacts& a, const NodeFacts& b) {
  auto reaches = [&](const NodeFacts& x, const NodeFacts& y) {
    return std::any_of(rules.begin(), rules.end(), [&](const AccessRule& r) {
      return anyMatches(r.from, x) &&
             std::any_of(r.to.begin(), r.to.end(),
                         [&](const Destination& d) { return matches(d.who, y); });
    });
  };
  return reaches(a, b) || reaches(b, a);
}

}  // namespace meshproto
