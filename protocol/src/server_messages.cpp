// The messages the control server sends: render (server side) and parse
// (node side).
#include "access_rule_json.h"
#include "json_fields.h"
#include "meshproto/address_text.h"
#include "meshproto/control_messages.h"

namespace meshproto {

namespace {

using fields::json;

// Bound in bytes for the text fields read here: text() applies it, and so does the id of a
// peer-gone message.
constexpr std::size_t kMaxTextBytes = 4096;

Result<std::string> text(const json& j, const char* key) {
  return fields::string(j, key, kMaxTextBytes, false);
}

// Canonical IP texts, IPv4 first, then IPv6, each in the server's order.
Result<std::vector<std::string>> addrsField(const json& j) {
  std::vector<std::string> v4, v6;
  auto it = j.find("addrs");
  // The list is still empty here, so a missing or null field means no addresses and is no error.
  if (it == j.end() || it->is_null()) return v4;
  if (!it->is_array()) return fail("\"addrs\" must be an array");
  for (const auto& a : *it) {
    // get_ref throws on any other JSON type, so the string test has to come first; a number and a
    // malformed address then end in the same refusal.
    auto ip = a.is_string() ? canonicalIP(a.get_ref<const std::string&>()) : std::nullopt;
    if (!ip) return fail("\"addrs\" must hold IP addresses");
    (isIPv6(*ip) ? v6 : v4).push_back(std::move(*ip));
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

// Missing or null: none.
Result<std::vector<std::string>> tagsField(const json& j) {
  std::vector<std::string> tags;
  auto it = j.find("tags");
  if (it == j.end() || it->is_null()) return tags;
  // The count is checked before any tag is copied, so an oversized list is refused at once.
  if (!it->is_array() || it->size() > kMaxTagsPerNode) {
    return fail("\"tags\" must be an array of at most " + std::to_string(kMaxTagsPerNode) +
                " tags");
  }
  for (const auto& t : *it) {
    if (!t.is_string() || !validTag(t.get_ref<const std::string&>())) {
      return fail("\"tags\" must hold valid tags");
    }
    tags.push_back(t.get<std::string>());
  }
  return tags;
}

// Reads one node record, be it the "self" of a welcome, an entry of a peers list or the "node" of
// a peer message. The first bad field refuses the whole record, and the field errors are prefixed
// with "node record" so the reader knows where to look.
Result<NodeInfo> nodeOf(const json& j) {
  if (!j.is_object()) return fail("a node record must be an object");
  NodeInfo n;
  // The braced list compiles only while all pairs have one type, here a key and a pointer to a
  // string member; a field of another type needs its own step, as "online" has.
  for (auto [key, out] : {std::pair{"id", &n.id}, std::pair{"name", &n.name},
                          std::pair{"dnsName", &n.dnsName}, std::pair{"os", &n.os}}) {
    auto s = text(j, key);
    if (!s) return fail("node record", s.error());
    *out = std::move(*s);
  }
  // A missing field leaves the member's initial value, but a null one is refused, unlike "addrs"
  // and "tags", where null counts as missing.
  if (auto it = j.find("online"); it != j.end()) {
    if (!it->is_boolean()) return fail("node record: \"online\" must be true or false");
    n.online = it->get<bool>();
  }
  auto addrs = addrsField(j);
  if (!addrs) return fail("node record", addrs.error());
  n.addrs = std::move(*addrs);
  auto key = fields::hex(j, "nodeKey", 32);
  if (!key) return fail("node record", key.error());
  // The dereference relies on the 32 bytes asked for above. keyHex is encoded again from the
  // bytes, so its spelling is hexEncode's and not the sender's.
  n.key = *keyOfBytes(*key);
  n.keyHex = hexEncode(*key);
  auto eps = fields::endpoints(j);
  if (!eps) return fail("node record", eps.error());
  n.endpoints = std::move(*eps);
  auto tags = tagsField(j);
  if (!tags) return fail("node record", tags.error());
  n.tags = std::move(*tags);
  return n;
}

Result<ServerMsg> parseWelcome(const json& j) {
  auto self = j.find("self");
  if (self == j.end()) return fail("missing \"self\"");
  auto node = nodeOf(*self);
  if (!node) return std::unexpected(node.error());
  auto domain = text(j, "domain");
  if (!domain) return std::unexpected(domain.error());
  auto relayName = text(j, "relayName");
  if (!relayName) return std::unexpected(relayName.error());
  std::int64_t keyExpires = 0;
  // A missing field stays 0, the value for which renderWelcome writes no field. An explicit 0 is
  // refused, and so is a number past 2^63 - 1, because it turns negative when read as signed.
  if (auto it = j.find("keyExpires"); it != j.end()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() <= 0) {
      return fail("\"keyExpires\" must be a whole number above 0");
    }
    keyExpires = it->get<std::int64_t>();
  }
  return WelcomeMsg{std::move(*node), std::move(*domain), std::move(*relayName), keyExpires};
}

// A delta's number: an integer from 1 to 2^63 - 1; none when missing and
// not required.
Result<std::optional<std::uint64_t>> seqField(const json& j, bool required) {
  auto it = j.find("seq");
  if (it == j.end() && !required) return std::nullopt;
  if (it == j.end()) return fail("missing \"seq\"");
  // The type test guards the get, which would throw on a string. An unsigned 9223372036854775808
  // (2^63) reads as a negative int64 and is refused, which keeps the upper bound without a second
  // comparison.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
    return fail("\"seq\" must be a whole number");
  }
  return it->get<std::uint64_t>();
}

// Reads a whole list or one part of it; "more" set to true says that further parts follow. The
// number is optional here, and one bad node record refuses the whole message, so a caller never
// gets a partly read list.
Result<ServerMsg> parsePeers(const json& j) {
  PeersMsg m;
  auto seq = seqField(j, false);
  if (!seq) return std::unexpected(seq.error());
  m.seq = *seq;
  if (auto more = j.find("more"); more != j.end()) {
    if (!more->is_boolean()) return fail("\"more\" must be true or false");
    m.more = more->get<bool>();
  }
  auto it = j.find("peers");
  if (it == j.end() || it->is_null()) return m;
  if (!it->is_array()) return fail("\"peers\" must be an array");
  m.peers.reserve(it->size());
  for (const auto& v : *it) {
    auto n = nodeOf(v);
    if (!n) return std::unexpected(n.error());
    m.peers.push_back(std::move(*n));
  }
  return m;
}

Result<ServerMsg> parsePeerChanged(const json& j) {
  auto seq = seqField(j, true);
  if (!seq) return std::unexpected(seq.error());
  auto it = j.find("node");
  if (it == j.end()) return fail("missing \"node\"");
  auto node = nodeOf(*it);
  if (!node) return std::unexpected(node.error());
  // The first star opens the Result, the second the optional, which holds a number because
  // seqField was called with required set and fails when "seq" is missing.
  return PeerMsg{**seq, std::move(*node)};
}

Result<ServerMsg> parsePeerGone(const json& j) {
  auto seq = seqField(j, true);
  if (!seq) return std::unexpected(seq.error());
  auto id = fields::string(j, "id", kMaxTextBytes, true);
  if (!id) return std::unexpected(id.error());
  return PeerGoneMsg{**seq, std::move(*id)};
}

// Version 0 means that there is no policy and must come without "rules"; any other version must
// bring the array, which may be empty. That keeps "no policy" apart from "a policy without rules".
Result<ServerMsg> parseRules(const json& j) {
  RulesMsg m;
  auto seq = seqField(j, false);
  if (!seq) return std::unexpected(seq.error());
  m.seq = *seq;
  auto v = j.find("version");
  // The parser stores -1 as a signed number and 1.0 as a float, so the unsigned test refuses both
  // before the value is compared with 2^63 - 1.
  if (v == j.end() || !v->is_number_unsigned() || v->get<std::uint64_t>() > (1ull << 63) - 1) {
    return fail("\"version\" must be a whole number");
  }
  m.version = v->get<std::uint64_t>();
  auto it = j.find("rules");
  if (m.version == 0) {
    if (it != j.end()) return fail("version 0 (no policy) carries no \"rules\"");
    return m;
  }
  if (it == j.end()) return fail("missing \"rules\"");
  if (!it->is_array()) return fail("\"rules\" must be an array");
  m.rules.reserve(it->size());
  for (const auto& r : *it) {
    auto rule = accessRuleOf(r);
    // Rules are counted from 1 in the error: with two already stored, the bad one is "rule 3".
    if (!rule) return fail("rule " + std::to_string(m.rules.size() + 1), rule.error());
    m.rules.push_back(std::move(*rule));
  }
  return m;
}

Result<ServerMsg> parsePunch(const json& j) {
  auto peer = fields::hex(j, "peer", 32);
  if (!peer) return std::unexpected(peer.error());
  auto eps = fields::endpoints(j);
  if (!eps) return std::unexpected(eps.error());
  return PunchMsg{*keyOfBytes(*peer), std::move(*eps)};
}

Result<ServerMsg> parsePending(const json& j) {
  auto id = text(j, "id");
  if (!id) return std::unexpected(id.error());
  auto message = text(j, "message");
  if (!message) return std::unexpected(message.error());
  return PendingMsg{std::move(*id), std::move(*message)};
}

// Checks the nonce by decoding it, then hands on the text encoded again from its 32 bytes.
Result<std::string> nonceField(const json& j) {
  auto nonce = fields::hex(j, "nonce", 32);
  if (!nonce) return std::unexpected(nonce.error());
  return hexEncode(*nonce);
}

// The one JSON form of a node, shared by renderNode and renderWelcome, with the fields nodeOf
// reads. The key comes from the key bytes, so keyHex need not be filled in. Empty tags are left
// out, which tagsField reads as none.
json nodeJson(const NodeInfo& n) {
  json j{{"id", n.id},
         {"name", n.name},
         {"dnsName", n.dnsName},
         {"os", n.os},
         {"online", n.online},
         {"addrs", n.addrs},
         {"nodeKey", hexEncode(std::span<const std::uint8_t>(n.key))},
         {"endpoints", n.endpoints}};
  if (!n.tags.empty()) j["tags"] = n.tags;
  return j;
}

// The newline ends the message. JSON writes a newline inside a string as an escape, so text from
// outside cannot split a message in two.
std::string line(const json& j) {
  return fields::dump(j) + "\n";
}

}  // namespace

// Dispatches on "type". Fields that a parser does not look at are ignored, and every failure comes
// back as an error text.
Result<ServerMsg> parseServerMessage(std::string_view textLine) {
  auto parsed = fields::parseObject(textLine);
  if (!parsed) return std::unexpected(parsed.error());
  const json& j = *parsed;
  auto t = j.find("type");
  if (t == j.end() || !t->is_string()) return fail("\"type\" must be a string");
  // A reference into the parsed object, which has to stay alive and unchanged until the last
  // comparison below.
  const auto& type = t->get_ref<const std::string&>();
  if (type == "challenge" || type == "relay-challenge") {
    auto nonce = nonceField(j);
    if (!nonce) return std::unexpected(nonce.error());
    if (type == "challenge") return ChallengeMsg{std::move(*nonce)};
    return RelayChallengeMsg{std::move(*nonce)};
  }
  if (type == "welcome") return parseWelcome(j);
  if (type == "pending") return parsePending(j);
  if (type == "peers") return parsePeers(j);
  if (type == "peer") return parsePeerChanged(j);
  if (type == "peer-gone") return parsePeerGone(j);
  if (type == "rules") return parseRules(j);
  if (type == "error") {
    auto m = text(j, "message");
    if (!m) return std::unexpected(m.error());
    return ErrorMsg{std::move(*m)};
  }
  if (type == "warning") {
    auto code = text(j, "code");
    if (!code) return std::unexpected(code.error());
    auto m = text(j, "message");
    if (!m) return std::unexpected(m.error());
    return WarningMsg{std::move(*code), std::move(*m)};
  }
  if (type == "ping") return PingMsg{};
  if (type == "pong") return PongMsg{};
  if (type == "punch") return parsePunch(j);
  if (type == "relay-ok") return RelayOkMsg{};
  if (type == "rotated") {
    auto it = j.find("keyExpires");
    // The field is required here and may be 0, unlike in a welcome; renderRotated accordingly
    // writes it every time.
    if (it == j.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) {
      return fail("\"keyExpires\" must be a whole number, 0 or above");
    }
    return RotatedMsg{it->get<std::int64_t>()};
  }
  // An unknown type is a result and not an error, so the caller can tell a message it does not
  // know from a malformed one.
  return UnknownMsg{type};
}

// Gives the bare object without a newline, ready to be placed in a peers list or passed to
// renderPeerChanged.
std::string renderNode(const NodeInfo& node) {
  return fields::dump(nodeJson(node));
}

std::string renderChallenge(std::string_view nonceHex) {
  return line({{"type", "challenge"}, {"nonce", nonceHex}});
}

std::string renderWelcome(const NodeInfo& self, std::string_view domain, std::string_view relayName,
                          std::int64_t keyExpires) {
  json j = {
      {"type", "welcome"}, {"self", nodeJson(self)}, {"domain", domain}, {"relayName", relayName}};
  if (keyExpires != 0) j["keyExpires"] = keyExpires;
  return line(j);
}

std::string renderRotated(std::int64_t keyExpires) {
  return line({{"type", "rotated"}, {"keyExpires", keyExpires}});
}

std::string renderPending(std::string_view id, std::string_view message) {
  return line({{"type", "pending"}, {"id", id}, {"message", message}});
}

std::string renderError(std::string_view message) {
  return line({{"type", "error"}, {"message", message}});
}

std::string renderWarning(std::string_view code, std::string_view message) {
  return line({{"type", "warning"}, {"code", code}, {"message", message}});
}

std::string renderPing() {
  return "{\"type\":\"ping\"}\n";
}

std::string renderPong() {
  return "{\"type\":\"pong\"}\n";
}

std::string renderPunch(const PunchMsg& punch) {
  return line({{"type", "punch"},
               {"peer", hexEncode(std::span<const std::uint8_t>(punch.peer))},
               {"endpoints", punch.endpoints}});
}

std::string renderRelayOk() {
  return "{\"type\":\"relay-ok\"}\n";
}

// Puts the list together from the same head and tail as the parts do: nodes A and B with number 7
// give {"type":"peers","peers":[A,B],"seq":7} and a newline.
std::string renderPeers(const std::vector<NodeInfo>& peers, std::optional<std::uint64_t> seq) {
  std::string out(peersHead());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += renderNode(peers[i]);
  }
  out += peersTail(seq);
  return out;
}

std::string_view peersHead() {
  return "{\"type\":\"peers\",\"peers\":[";
}

// Closes the array that peersHead opened and then the message; without a number the "seq" field is
// left out altogether.
std::string peersTail(std::optional<std::uint64_t> seq) {
  if (!seq) return "]}\n";
  return "],\"seq\":" + std::to_string(*seq) + "}\n";
}

std::string_view peersPartTail() {
  return "],\"more\":true}\n";
}

// Splits a list into parts by the size of the rendered nodes and returns how many nodes each part
// takes, in order. A part closes once it has reached the limit, so it can pass it by its last
// node. With a limit of 100, sizes 60, 60 and 10 count 61, then 122, and give parts of 2 and 1. An
// empty list gives one part of 0 nodes.
std::vector<std::size_t> peerPartSizes(const std::vector<std::size_t>& nodeBytes) {
  std::vector<std::size_t> parts{0};
  std::size_t bytes = 0;
  for (std::size_t n : nodeBytes) {
    if (parts.back() > 0 && bytes >= kPeerPartBytes) {
      parts.push_back(0);
      bytes = 0;
    }
    ++parts.back();
    bytes += n + 1;  // and its comma
  }
  return parts;
}

// Renders each node once, since its size is needed before the split. Only the last part carries
// the number and lacks "more", so the receiver knows when the list is complete. An empty list
// still gives one message.
std::string renderPeersInParts(const std::vector<NodeInfo>& peers,
                               std::optional<std::uint64_t> seq) {
  std::vector<std::string> texts;
  std::vector<std::size_t> sizes;
  for (const NodeInfo& n : peers) {
    texts.push_back(renderNode(n));
    sizes.push_back(texts.back().size());
  }
  std::string out;
  // Runs on across the parts, while i starts over in each one to place the commas.
  std::size_t next = 0;
  const std::vector<std::size_t> parts = peerPartSizes(sizes);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    out += peersHead();
    for (std::size_t i = 0; i < parts[p]; ++i, ++next) {
      if (i > 0) out.push_back(',');
      out += texts[next];
    }
    out += p + 1 < parts.size() ? std::string(peersPartTail()) : peersTail(seq);
  }
  return out;
}

// nodeText goes in as it stands, so it has to be one valid JSON object without a newline, such as
// renderNode returns.
std::string renderPeerChanged(std::uint64_t seq, std::string_view nodeText) {
  return "{\"type\":\"peer\",\"seq\":" + std::to_string(seq) +
         ",\"node\":" + std::string(nodeText) + "}\n";
}

// The id is dumped as a JSON string, so quotes and backslashes in it are escaped.
std::string renderPeerGone(std::uint64_t seq, std::string_view id) {
  return "{\"type\":\"peer-gone\",\"seq\":" + std::to_string(seq) +
         ",\"id\":" + fields::dump(json(id)) + "}\n";
}

// Takes rules already rendered as JSON and joins them unchecked. At version 0 the texts are
// ignored and "rules" is left out, as parseRules demands; any other version writes the array even
// when it is empty.
std::string renderRules(std::uint64_t version, std::span<const std::string> ruleTexts,
                        std::optional<std::uint64_t> seq) {
  std::string out = "{\"type\":\"rules\"";
  if (seq) out += ",\"seq\":" + std::to_string(*seq);
  out += ",\"version\":" + std::to_string(version);
  if (version != 0) {
    out += ",\"rules\":[";
    for (std::size_t i = 0; i < ruleTexts.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += ruleTexts[i];
    }
    out += "]";
  }
  out += "}\n";
  return out;
}

std::string renderRules(const RulesMsg& rules) {
  std::vector<std::string> texts;
  texts.reserve(rules.rules.size());
  for (const AccessRule& r : rules.rules) texts.push_back(renderAccessRule(r));
  return renderRules(rules.version, texts, rules.seq);
}

}  // namespace meshproto
