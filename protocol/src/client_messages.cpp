// The messages nodes send on the control listener: parse (server side) and
// render (node side).
#include "json_fields.h"
#include "meshproto/control_messages.h"
#include "server_link_fields.h"

namespace meshproto {

namespace {

using fields::json;

// Upper limits for the text fields of a hello, each passed to fields::string. The limit for
// idToken, 16384 bytes, is by far the largest.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxOsBytes = 64;
constexpr std::size_t kMaxAuthKeyBytes = 512;
constexpr std::size_t kMaxIdTokenBytes = 16 * 1024;

// The version is checked first, so a node with another version hears of that and not of some field
// it fills differently. After that the first bad field ends the parse, and no partly filled
// message is returned.
Result<ClientMsg> parseHello(const json& j) {
  if (auto v = fields::version(j, kControlVersion); !v) return std::unexpected(v.error());
  HelloMsg m;
  auto key = fields::hex(j, "nodeKey", 32);
  if (!key) return std::unexpected(key.error());
  m.nodeKey = std::move(*key);
  auto name = fields::string(j, "name", kMaxNameBytes, false);
  if (!name) return std::unexpected(name.error());
  m.name = std::move(*name);
  auto os = fields::string(j, "os", kMaxOsBytes, false);
  if (!os) return std::unexpected(os.error());
  m.os = std::move(*os);
  auto authKey = fields::string(j, "authKey", kMaxAuthKeyBytes, false);
  if (!authKey) return std::unexpected(authKey.error());
  m.authKey = std::move(*authKey);
  auto idToken = fields::string(j, "idToken", kMaxIdTokenBytes, false);
  if (!idToken) return std::unexpected(idToken.error());
  m.idToken = std::move(*idToken);
  auto eps = fields::endpoints(j);
  if (!eps) return std::unexpected(eps.error());
  m.endpoints = std::move(*eps);
  // Both flags are optional: an absent one keeps the default of HelloMsg, and a value that is not
  // a boolean is refused, not converted. The pairs hold pointers into `m`, so the loop writes
  // straight to its fields.
  for (auto [field, out] : {std::pair{"deltas", &m.deltas}, std::pair{"parts", &m.parts}}) {
    auto it = j.find(field);
    if (it == j.end()) continue;
    if (!it->is_boolean()) return fail(std::string("\"") + field + "\" must be true or false");
    *out = it->get<bool>();
  }
  return m;
}

// The relay has its own version number, kRelayVersion, apart from the control version that
// parseHello checks.
Result<ClientMsg> parseRelayHello(const json& j) {
  if (auto v = fields::version(j, kRelayVersion); !v) return std::unexpected(v.error());
  auto key = fields::hex(j, "nodeKey", 32);
  if (!key) return std::unexpected(key.error());
  return RelayHelloMsg{std::move(*key)};
}

// The newline ends the message, so each one is exactly one line on the wire.
std::string line(const json& j) {
  return fields::dump(j) + "\n";
}

// Visitor with one overload for each message kind. std::visit needs one for every alternative of
// ClientMsg, so a new kind does not compile until it is added here; parseClientMessage gives no
// such warning and has to be extended by hand.
struct Render {
  std::string operator()(const HelloMsg& m) const {
    json j{{"type", "hello"},
           {"version", kControlVersion},
           {"nodeKey", hexEncode(m.nodeKey)},
           {"name", m.name},
           {"os", m.os},
           {"authKey", m.authKey},
           {"endpoints", m.endpoints}};
    // These fields are written only when set, and parseHello takes their absence for the default.
    // The authKey, by contrast, is sent even when empty.
    if (m.deltas) j["deltas"] = true;
    if (m.parts) j["parts"] = true;
    if (!m.idToken.empty()) j["idToken"] = m.idToken;
    return line(j);
  }
  std::string operator()(const AuthMsg& m) const {
    return line({{"type", "auth"}, {"sig", hexEncode(m.sig)}});
  }
  std::string operator()(const PingMsg&) const { return renderPing(); }
  std::string operator()(const PongMsg&) const { return renderPong(); }
  std::string operator()(const EndpointsMsg& m) const {
    return line({{"type", "endpoints"}, {"endpoints", m.endpoints}});
  }
  std::string operator()(const PunchRequestMsg& m) const {
    return line({{"type", "punch"}, {"peer", hexEncode(m.peer)}});
  }
  std::string operator()(const RelayHelloMsg& m) const {
    return line(
        {{"type", "relay-hello"}, {"version", kRelayVersion}, {"nodeKey", hexEncode(m.nodeKey)}});
  }
  std::string operator()(const RelayAuthMsg& m) const { return renderRelayAuth(m.sig); }
  std::string operator()(const ServerHelloMsg& m) const { return renderServerHello(m); }
  std::string operator()(const ServerAuthMsg& m) const { return renderServerAuth(m); }
  // Messages without fields are fixed text, so no JSON object is built for them.
  std::string operator()(const PeersRequestMsg&) const { return "{\"type\":\"peers-request\"}\n"; }
  std::string operator()(const LeaveMsg&) const { return "{\"type\":\"leave\"}\n"; }
  std::string operator()(const RulesAppliedMsg& m) const {
    // A number needs no escaping, so the line is put together directly. parseClientMessage reads
    // it back as an unsigned integer.
    return "{\"type\":\"rules-applied\",\"version\":" + std::to_string(m.version) + "}\n";
  }
  std::string operator()(const RotateMsg& m) const {
    return line({{"type", "rotate"},
                 {"newKey", hexEncode(m.newKey)},
                 {"sigOld", hexEncode(m.sigOld)},
                 {"sigNew", hexEncode(m.sigNew)}});
  }
};

}  // namespace

// Reads one message in two steps: the text must be a JSON object with a string "type", and that
// type then chooses which fields are required. Failures come back as errors with the reason.
Result<ClientMsg> parseClientMessage(std::string_view text) {
  auto parsed = fields::parseObject(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json& j = *parsed;
  auto t = j.find("type");
  // The string test must come before get_ref, which throws when the value has another type.
  if (t == j.end() || !t->is_string()) return fail("\"type\" must be a string");
  // A reference into `parsed`, valid for the rest of this function.
  const auto& type = t->get_ref<const std::string&>();
  if (type == "hello") return parseHello(j);
  // Both kinds carry the same "sig" field, so it is read once and only the type of the result
  // differs.
  if (type == "auth" || type == "relay-auth") {
    auto sig = fields::hex(j, "sig", 64);
    if (!sig) return std::unexpected(sig.error());
    if (type == "auth") return AuthMsg{std::move(*sig)};
    return RelayAuthMsg{std::move(*sig)};
  }
  if (type == "ping") return PingMsg{};
  if (type == "pong") return PongMsg{};
  if (type == "endpoints") {
    auto eps = fields::endpoints(j);
    if (!eps) return std::unexpected(eps.error());
    return EndpointsMsg{std::move(*eps)};
  }
  if (type == "punch") {
    auto peer = fields::hex(j, "peer", 32);
    if (!peer) return std::unexpected(peer.error());
    return PunchRequestMsg{std::move(*peer)};
  }
  if (type == "relay-hello") return parseRelayHello(j);
  if (type == "server-hello") {
    auto m = serverHelloOf(j);
    if (!m) return std::unexpected(m.error());
    // `m` holds a ServerHelloMsg while the result holds a ClientMsg, so the message is moved out
    // to be converted.
    return std::move(*m);
  }
  if (type == "server-auth") {
    auto m = serverAuthOf(j);
    if (!m) return std::unexpected(m.error());
    return std::move(*m);
  }
  if (type == "peers-request") return PeersRequestMsg{};
  if (type == "leave") return LeaveMsg{};
  if (type == "rules-applied") {
    auto v = j.find("version");
    // Negative numbers and fractions fail this test, -1 and 1.5 alike, so the conversion to 64
    // bits below loses nothing.
    if (v == j.end() || !v->is_number_unsigned()) {
      return fail("\"version\" must be a whole number");
    }
    return RulesAppliedMsg{v->get<std::uint64_t>()};
  }
  // The key and both signatures are only decoded and measured here. Checking the signatures
  // against the keys is left to the caller.
  if (type == "rotate") {
    auto key = fields::hex(j, "newKey", 32);
    if (!key) return std::unexpected(key.error());
    auto sigOld = fields::hex(j, "sigOld", 64);
    if (!sigOld) return std::unexpected(sigOld.error());
    auto sigNew = fields::hex(j, "sigNew", 64);
    if (!sigNew) return std::unexpected(sigNew.error());
    return RotateMsg{std::move(*key), std::move(*sigOld), std::move(*sigNew)};
  }
  // An unknown type is an error and is not skipped, so a new kind of message must be known to the
  // receiver before it is sent.
  return fail("unknown message type");
}

std::string renderClientMessage(const ClientMsg& message) {
  return std::visit(Render{}, message);
}

// The text must come out the same, byte for byte, wherever it is built, so the hex has to be in
// the same case on both sides. There is no newline at the end.
std::string loginText(std::string_view nonceHex, std::string_view nodeKeyHex) {
  return "vesk-mesh login\n" + std::string(nonceHex) + "\n" + std::string(nodeKeyHex);
}

// The first line differs from that of loginText, so the text of a rotation can never equal that of
// a login, even with the same two values.
std::string rotateText(std::string_view oldKeyHex, std::string_view newKeyHex) {
  return "vesk-mesh rotate\n" + std::string(oldKeyHex) + "\n" + std::string(newKeyHex);
}

}  // namespace meshproto
