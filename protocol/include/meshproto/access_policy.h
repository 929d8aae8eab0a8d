// A network's access rules: who may open streams to which ports of whom.
//
// The policy is one JSON document:
//
//   {"rules": [
//     {"from": ["tag:laptop"], "to": ["tag:runner:22", "tag:web:80,443,8000-8099"]},
//     {"from": ["*"], "to": ["node:docs:443"]}
//   ]}
//
// A selector is "*" (every node), "tag:NAME" or "node:HOSTNAME"; a
// destination is a selector and ":PORTS" (a port, a range A-B, a comma list
// of those, or "*"), or "*" alone (every node, every port). Rules only
// allow: a stream is allowed when some rule's "from" matches the dialling
// node and one of its "to" matches the receiving node and port. No policy
// at all allows everything; an empty list of rules allows nothing.
//
// Parsers check everything and name the fault; the document parser also
// says where (line and column). Everything here is a pure function of its
// arguments, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meshproto/result.h"

namespace meshproto {

inline constexpr std::size_t kMaxTagBytes = 63;
inline constexpr std::size_t kMaxTagsPerNode = 16;
// A policy document longer than this is refused.
inline constexpr std::size_t kMaxPolicyBytes = 1024 * 1024;
// A policy's rules as JSON together take at most this many bytes, so that
// the rules line of any node fits in one control line.
inline constexpr std::size_t kMaxRulesBytes = 60 * 1024;

// A tag: lower-case letters, digits and '-', 1 to 63 characters.
[[nodiscard]] bool validTag(std::string_view tag);
// A node's host name: lower-case letters, digits and '-', not '-' at either
// end, 1 to 63 characters.
[[nodiscard]] bool validNodeName(std::string_view name);
// A node's tags as the store keeps them: valid, no repeats, at most 16.
// The error names the first fault.
[[nodiscard]] Result<void> checkTags(std::span<const std::string> tags);

// Ports as sorted, merged, non-empty ranges; empty: no port.
struct PortRange {
  std::uint16_t first = 1;
  std::uint16_t last = 65535;
  bool operator==(const PortRange&) const = default;
};
struct PortSet {
  std::vector<PortRange> ranges;

  [[nodiscard]] static PortSet all() { return PortSet{{PortRange{1, 65535}}}; }
  [[nodiscard]] bool contains(std::uint16_t port) const;
  [[nodiscard]] bool empty() const { return ranges.empty(); }
  [[nodiscard]] bool isAll() const { return ranges == all().ranges; }
  // This set and `other` together.
  void add(const PortSet& other);
  // "*" for every port, else "22", "80,443,8000-8099": the form the parser reads.
  [[nodiscard]] std::string text() const;
  bool operator==(const PortSet&) const = default;
};
// "22", "8000-8099", "80,443,8000-8099", "*". Ports are 1 to 65535.
[[nodiscard]] Result<PortSet> parsePortSet(std::string_view text);

struct Selector {
  enum class Kind { Any, Tag, Node };
  Kind kind = Kind::Any;
  std::string name;  // the tag or host name; empty for Any

  [[nodiscard]] std::string text() const;  // "*", "tag:NAME", "node:NAME"
  bool operator==(const Selector&) const = default;
};
// "*", "tag:NAME" or "node:HOSTNAME".
[[nodiscard]] Result<Selector> parseSelector(std::string_view text);

struct Destination {
  Selector who;
  PortSet ports;

  // "*" for every node and port, else "SELECTOR:PORTS".
  [[nodiscard]] std::string text() const;
  bool operator==(const Destination&) const = default;
};
// "*", "*:PORTS", "tag:NAME:PORTS" or "node:HOSTNAME:PORTS".
[[nodiscard]] Result<Destination> parseDestination(std::string_view text);

struct AccessRule {
  std::vector<Selector> from;
  std::vector<Destination> to;
  bool operator==(const AccessRule&) const = default;
};
struct AccessPolicy {
  std::vector<AccessRule> rules;
  bool operator==(const AccessPolicy&) const = default;
};

// The whole document, checked: the error says where and what,
// `policy line 3, column 14: "tag:Web" is not a valid tag (...)`.
[[nodiscard]] Result<AccessPolicy> parseAccessPolicy(std::string_view document);
// One rule as JSON text, in the form the document holds it:
// {"from":["tag:laptop"],"to":["tag:runner:22"]}.
[[nodiscard]] Result<AccessRule> parseAccessRule(std::string_view json);
[[nodiscard]] std::string renderAccessRule(const AccessRule& rule);
// The policy as a document (one rule a line), which parseAccessPolicy reads
// back as the same policy.
[[nodiscard]] std::string renderAccessPolicy(const AccessPolicy& policy);

// What the rules look at in a node.
struct NodeFacts {
  std::string_view name;
  std::span<const std::string> tags;
};

[[nodiscard]] bool matches(const Selector& selector, const NodeFacts& node);
// The rule names the node: in its "from" or in its "to".
[[nodiscard]] bool concerns(const AccessRule& rule, const NodeFacts& node);
// The ports of `to` that `from` may open streams to: the union of the ports
// of every destination that matches `to` in every rule whose "from" matches
// `from`.
[[nodiscard]] PortSet allowedPorts(std::span<const AccessRule> rules, const NodeFacts& from,
                                   const NodeFacts& to);
// The number (from 1) of the first rule that lets `from` reach to:port.
[[nodiscard]] std::optional<std::size_t> firstAllowingRule(std::span<const AccessRule> rules,
                                                           const NodeFacts& from,
                                                           const NodeFacts& to, std::uint16_t port);
// Whether `from` may open a stream to to:port: with no rules at all
// (std::nullopt: the network has no policy) every stream is allowed.
[[nodiscard]] bool streamAllowed(std::optional<std::span<const AccessRule>> rules,
                                 const NodeFacts& from, const NodeFacts& to, std::uint16_t port);
// Some rule lets a reach b or b reach a: each sees the other in its peer list.
[[nodiscard]] bool connected(std::span<const AccessRule> rules, const NodeFacts& a,
                             const NodeFacts& b);

}  // namespace meshproto
