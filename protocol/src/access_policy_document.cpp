// The policy document and its rules as JSON: checked with the place of each
// fault, and rendered in the form they are read.
#include <string>

#include "access_rule_json.h"
#include "located_json.h"
#include "meshproto/access_policy.h"

namespace meshproto {

namespace {

using located::Member;
using located::Pos;
using located::Value;

// The position stays apart from the message so that placed() can put it in front, while
// accessRuleOf, which has no real positions, can drop it.
struct Fault {
  Pos pos;
  std::string message;
};

template <typename T>
using Checked = std::expected<T, Fault>;

std::unexpected<Fault> fault(Pos pos, std::string message) {
  return std::unexpected(Fault{pos, std::move(message)});
}

// `what` opens the message, so callers pass a key with its quotes already on, as in "rules" must
// be one kind, not another.
Checked<void> kindIs(const Value& v, Value::Kind kind, const std::string& what) {
  if (v.kind == kind) return {};
  return fault(v.pos,
               what + " must be " + located::kindName(kind) + ", not " + located::kindName(v.kind));
}

// The strings of a rule's "from" or "to", each read by `parseOne`.
template <typename T, typename Parse>
Checked<std::vector<T>> listOf(const Member& m, Parse parseOne) {
  const std::string what = "\"" + m.key + "\"";
  if (auto k = kindIs(m.value, Value::Kind::Array, what); !k) return std::unexpected(k.error());
  if (m.value.items.empty()) {
    // An empty list is refused and not read as a rule that matches nobody. The fault points at the
    // array, not at its key.
    return fault(m.value.pos, what + " must hold at least one " +
                                  (m.key == "from" ? "selector" : "destination"));
  }
  std::vector<T> out;
  for (const Value& item : m.value.items) {
    if (auto k = kindIs(item, Value::Kind::String, "each of " + what); !k) {
      return std::unexpected(k.error());
    }
    auto parsed = parseOne(item.text);
    // parseOne knows only the text, so its message is kept and the position of the item is added
    // here.
    if (!parsed) return fault(item.pos, parsed.error().message);
    out.push_back(std::move(*parsed));
  }
  return out;
}

// Members are checked in the order they stand, so the first bad one is reported. A missing key can
// be told only after the loop, once all members have been seen.
Checked<AccessRule> ruleOf(const Value& v) {
  if (auto k = kindIs(v, Value::Kind::Object, "a rule"); !k) return std::unexpected(k.error());
  AccessRule rule;
  bool from = false, to = false;
  for (const Member& m : v.members) {
    if (m.key == "from") {
      auto list = listOf<Selector>(m, parseSelector);
      if (!list) return std::unexpected(list.error());
      rule.from = std::move(*list);
      from = true;
    } else if (m.key == "to") {
      auto list = listOf<Destination>(m, parseDestination);
      if (!list) return std::unexpected(list.error());
      rule.to = std::move(*list);
      to = true;
    } else {
      return fault(m.keyPos, "unknown key \"" + m.key + "\" (a rule holds \"from\" and \"to\")");
    }
  }
  // One fault is given even when both keys are missing: with `from` false the message names
  // "from", and "to" is named only when "from" was there.
  if (!from || !to) {
    return fault(v.pos, std::string("the rule has no \"") + (from ? "to" : "from") + "\"");
  }
  return rule;
}

Checked<AccessPolicy> policyOf(const Value& v) {
  if (auto k = kindIs(v, Value::Kind::Object, "the policy"); !k) {
    return std::unexpected(k.error());
  }
  // Points into `v`, which outlives this call, so the array is not copied.
  const Value* rules = nullptr;
  for (const Member& m : v.members) {
    if (m.key != "rules") {
      return fault(m.keyPos, "unknown key \"" + m.key + "\" (a policy holds only \"rules\")");
    }
    rules = &m.value;
  }
  if (rules == nullptr) return fault(v.pos, "the policy has no \"rules\"");
  if (auto k = kindIs(*rules, Value::Kind::Array, "\"rules\""); !k) {
    return std::unexpected(k.error());
  }
  AccessPolicy policy;
  std::size_t bytes = 0;
  for (const Value& item : rules->items) {
    auto rule = ruleOf(item);
    if (!rule) return std::unexpected(rule.error());
    // The size counted is that of the rendered rule, not of its text in the document, so spaces
    // there cost nothing. The extra 1 leaves room for a separator: {"from":["tag:web"],"to":["*"]}
    // is 31 bytes and counts as 32.
    bytes += renderAccessRule(*rule).size() + 1;
    // The sum is tested after each rule, so the fault is placed at the first rule that no longer
    // fits.
    if (bytes > kMaxRulesBytes) {
      return fault(item.pos, "the rules up to here take more than " +
                                 std::to_string(kMaxRulesBytes) +
                                 " bytes, more than a node's rules line holds");
    }
    policy.rules.push_back(std::move(*rule));
  }
  return policy;
}

std::unexpected<Error> placed(const Fault& f) {
  return fail("policy line " + std::to_string(f.pos.line) + ", column " +
              std::to_string(f.pos.column) + ": " + f.message);
}

// Copies an nlohmann tree into the located form, so that ruleOf is the one checker for both
// sources. Positions are left at their defaults. A number keeps only its kind, since no rule reads
// its value, and a null takes no branch and keeps the default kind of Value.
Value valueOf(const nlohmann::json& j) {
  Value v;
  if (j.is_object()) {
    v.kind = Value::Kind::Object;
    for (const auto& [key, item] : j.items()) v.members.push_back(Member{key, {}, valueOf(item)});
  } else if (j.is_array()) {
    v.kind = Value::Kind::Array;
    for (const auto& item : j) v.items.push_back(valueOf(item));
  } else if (j.is_string()) {
    v.kind = Value::Kind::String;
    v.text = j.get<std::string>();
  } else if (j.is_boolean()) {
    v.kind = Value::Kind::Bool;
    v.boolean = j.get<bool>();
  } else if (j.is_number()) {
    v.kind = Value::Kind::Number;
  }
  return v;
}

// Texts go out unescaped, which holds for names that passed validTag or validNodeName. A Selector
// filled in by other means must keep to the same characters, or a quote in its name would break
// the JSON.
void appendList(std::string& out, const char* key, const std::vector<std::string>& texts) {
  out += "\"";
  out += key;
  out += "\":[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "\"" + texts[i] + "\"";  // selector texts need no escapes
  }
  out += "]";
}

}  // namespace

// The length is checked before parsing, so an oversized document costs no tree. Faults of syntax
// and of content both leave through placed() and carry their line and column.
Result<AccessPolicy> parseAccessPolicy(std::string_view document) {
  if (document.size() > kMaxPolicyBytes) {
    return fail("the policy is longer than " + std::to_string(kMaxPolicyBytes) + " bytes");
  }
  auto tree = located::parse(document);
  if (!tree) return placed(Fault{tree.error().pos, tree.error().message});
  auto policy = policyOf(*tree);
  if (!policy) return placed(policy.error());
  // `policy` is a Checked and the result a Result, two different types, so the value is moved out
  // by hand.
  return std::move(*policy);
}

// Gives the bare message, because a tree built by valueOf has no places to report.
Result<AccessRule> accessRuleOf(const nlohmann::json& rule) {
  auto checked = ruleOf(valueOf(rule));
  if (!checked) return fail(checked.error().message);
  return std::move(*checked);
}

Result<AccessRule> parseAccessRule(std::string_view json) {
  auto tree = located::parse(json);
  if (!tree) return placed(Fault{tree.error().pos, tree.error().message});
  auto rule = ruleOf(*tree);
  if (!rule) return placed(rule.error());
  return std::move(*rule);
}

// Writes one line without spaces or line break. policyOf measures rules by this very text, so a
// change of form here also changes how many rules a policy may hold.
std::string renderAccessRule(const AccessRule& rule) {
  std::vector<std::string> from, to;
  for (const Selector& s : rule.from) from.push_back(s.text());
  for (const Destination& d : rule.to) to.push_back(d.text());
  std::string out = "{";
  appendList(out, "from", from);
  out.push_back(',');
  appendList(out, "to", to);
  out.push_back('}');
  return out;
}

std::string renderAccessPolicy(const AccessPolicy& policy) {
  if (policy.rules.empty()) return "{\"rules\": []}\n";
  std::string out = "{\"rules\": [\n";
  for (std::size_t i = 0; i < policy.rules.size(); ++i) {
    out += "  " + renderAccessRule(policy.rules[i]);
    // The last rule gets no comma, as JSON allows none there: with two rules, i = 0 ends in ",\n"
    // and i = 1 in "\n".
    out += i + 1 < policy.rules.size() ? ",\n" : "\n";
  }
  out += "]}\n";
  return out;
}

}  // namespace meshproto
