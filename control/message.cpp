/*
 * Turns one line of client JSON into a typed message and renders the server's answers as JSON
 * lines. parseClientMessage() checks the size, the JSON and the type, then picks the parser for
 * that type. The parsers read their fields through shared helpers that check presence, type and
 * length, and the first bad field ends the parse with an error naming it. Keys and signatures
 * become raw bytes on the way in, and node keys become hex again on the way out.
 */
#include "control/message.h"

#include <arpa/inet.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "control/crypto.h"

namespace control {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxOsBytes = 64;
constexpr std::size_t kMaxAuthKeyBytes = 512;

// Text that is not valid UTF-8 gets replacement characters here; the default handler would throw
// instead.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The result points into obj, or at a static empty string when an optional field is absent, so it
// must be copied before obj goes away. The limit counts bytes, not characters. A null value is
// refused even for an optional field.
Result<const std::string*> stringField(const json& obj, const char* key, std::size_t maxBytes,
                                       bool required) {
  static const std::string kEmpty;
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return fail(std::string("missing \"") + key + "\"");
    return &kEmpty;
  }
  if (!it->is_string()) return fail(std::string("\"") + key + "\" must be a string");
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > maxBytes) return fail(std::string("\"") + key + "\" is too long");
  return &s;
}

Result<std::string> hexField(const json& obj, const char* key, std::size_t size) {
  // Two digits per byte: a 32-byte key may take 64 characters, and longer text fails before it is
  // decoded.
  auto s = stringField(obj, key, size * 2, true);
  if (!s) return std::unexpected(s.error());
  auto bytes = hexDecode(**s, size);
  if (!bytes) {
    return fail(std::string("\"") + key + "\" must be hex of " + std::to_string(size) + " bytes");
  }
  return *bytes;
}

// Decoding only proves that the text is hex of 8 bytes. Unlike hexField(), this returns the text
// as it came, so the letter case of the digits is kept.
Result<std::string> sessionField(const json& obj) {
  auto s = stringField(obj, "session", 16, true);
  if (!s) return std::unexpected(s.error());
  if (!hexDecode(**s, 8)) return fail("\"session\" must be 16 hex digits");
  return **s;
}

Result<std::vector<std::string>> endpointsField(const json& obj) {
  std::vector<std::string> out;
  auto it = obj.find("endpoints");
  // An absent or null list counts as empty, while one bad entry further down refuses the whole
  // list.
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return fail("\"endpoints\" must be an array");
  if (it->size() > kMaxEndpoints) return fail("too many endpoints");
  for (const auto& e : *it) {
    if (!e.is_string() || !isEndpoint(e.get_ref<const std::string&>())) {
      return fail("\"endpoints\" must hold IP:PORT texts");
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<ClientMsg> parseHello(const json& j) {
  auto v = j.find("version");
  // The type is tested before get(), and the text "1" or the number 1.0 does not pass as an
  // integer.
  if (v == j.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) {
    return fail("\"version\" must be 1");
  }
  HelloMsg m;
  auto key = hexField(j, "nodeKey", 32);
  if (!key) return std::unexpected(key.error());
  m.nodeKey = std::move(*key);
  auto name = stringField(j, "name", kMaxNameBytes, false);
  if (!name) return std::unexpected(name.error());
  m.name = **name;
  auto os = stringField(j, "os", kMaxOsBytes, false);
  if (!os) return std::unexpected(os.error());
  m.os = **os;
  auto authKey = stringField(j, "authKey", kMaxAuthKeyBytes, false);
  if (!authKey) return std::unexpected(authKey.error());
  m.authKey = **authKey;
  auto eps = endpointsField(j);
  if (!eps) return std::unexpected(eps.error());
  m.endpoints = std::move(*eps);
  return m;
}

// Only the form of the signature is checked here, 64 bytes as 128 hex digits; whether it matches
// the key is not decided in parsing.
Result<ClientMsg> parseRelayDial(const json& j) {
  RelayDialMsg m;
  auto key = hexField(j, "nodeKey", 32);
  if (!key) return std::unexpected(key.error());
  auto peer = hexField(j, "peer", 32);
  if (!peer) return std::unexpected(peer.error());
  auto session = sessionField(j);
  if (!session) return std::unexpected(session.error());
  auto sig = hexField(j, "sig", 64);
  if (!sig) return std::unexpected(sig.error());
  m.nodeKey = std::move(*key);
  m.peer = std::move(*peer);
  m.session = std::move(*session);
  m.sig = std::move(*sig);
  return m;
}

Result<ClientMsg> parseRelayAccept(const json& j) {
  RelayAcceptMsg m;
  auto key = hexField(j, "nodeKey", 32);
  if (!key) return std::unexpected(key.error());
  auto session = sessionField(j);
  if (!session) return std::unexpected(session.error());
  auto sig = hexField(j, "sig", 64);
  if (!sig) return std::unexpected(sig.error());
  m.nodeKey = std::move(*key);
  m.session = std::move(*session);
  m.sig = std::move(*sig);
  return m;
}

}  // namespace

Result<ClientMsg> parseClientMessage(std::string_view line) {
  // Tested before parsing, so the limit also bounds the work and memory the JSON parser can use.
  if (line.size() > kMaxLineBytes) return fail("line too long");
  // The last argument turns exceptions off; bad input then gives a discarded value, which the next
  // line tests.
  json j = json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded()) return fail("not JSON");
  if (!j.is_object()) return fail("not a JSON object");
  auto t = j.find("type");
  if (t == j.end() || !t->is_string()) return fail("\"type\" must be a string");
  const auto& type = t->get_ref<const std::string&>();
  if (type == "hello") return parseHello(j);
  if (type == "auth") {
    auto sig = hexField(j, "sig", 64);
    if (!sig) return std::unexpected(sig.error());
    return AuthMsg{std::move(*sig)};
  }
  if (type == "ping") return PingMsg{};
  if (type == "pong") return PongMsg{};
  if (type == "endpoints") {
    auto eps = endpointsField(j);
    if (!eps) return std::unexpected(eps.error());
    return EndpointsMsg{std::move(*eps)};
  }
  if (type == "relay-dial") return parseRelayDial(j);
  if (type == "relay-accept") return parseRelayAccept(j);
  return fail("unknown message type");
}

bool isEndpoint(std::string_view text) {
  // The last colon splits off the port: "[::1]:80" gives "[::1]" and "80". A bare "::1:80" leaves
  // "::1" without brackets, which then fails as IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return false;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end must be reached, or "80x" would pass as 80.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return false;
  }
  // Refusing "080" leaves one spelling for each port number.
  if (port.front() == '0') return false;
  // Room for an IPv6 address, the larger of the two; the parsed bytes are not used.
  unsigned char buf[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    return inet_pton(AF_INET6, inner.c_str(), buf) == 1;
  }
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), buf) == 1;
}

// This text and the two relay texts below start with different first lines, so a text of one kind
// can never equal one of another. Both ends must build them byte for byte alike for a signature to
// match.
std::string loginText(std::string_view nonceHex, std::string_view nodeKeyHex) {
  return "vesk-mesh login\n" + std::string(nonceHex) + "\n" + std::string(nodeKeyHex);
}

std::string relayDialText(std::string_view session, std::string_view peerHex) {
  return "vesk-mesh relay\n" + std::string(session) + "\n" + std::string(peerHex);
}

std::string relayAcceptText(std::string_view session) {
  return "vesk-mesh relay-accept\n" + std::string(session);
}

namespace {

json nodeJson(const NodeView& n) {
  return json{{"id", n.id},
              {"name", n.name},
              {"dnsName", n.dnsName},
              {"os", n.os},
              {"online", n.online},
              {"addrs", n.addrs},
              {"nodeKey", hexEncode(n.nodeKey)},
              {"endpoints", n.endpoints}};
}

// JSON escapes line breaks inside strings, so the newline added here is the only one and marks the
// end of the message.
std::string line(const json& j) {
  return dump(j) + "\n";
}

}  // namespace

// Gives a bare object with no newline, fit to stand as an element between peersHead() and
// peersTail().
std::string renderNode(const NodeView& node) {
  return dump(nodeJson(node));
}

std::string renderChallenge(std::string_view nonceHex) {
  // The JSON library reads a list of pairs that each start with a string as an object, not as an
  // array.
  return line({{"type", "challenge"}, {"nonce", nonceHex}});
}

std::string renderWelcome(const NodeView& self, std::string_view domain,
                          std::string_view relayName) {
  return line({{"type", "welcome"},
               {"self", nodeJson(self)},
               {"domain", domain},
               {"relayName", relayName}});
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

std::string renderRelayRequest(std::string_view session, std::string_view fromHex) {
  return line({{"type", "relay-request"}, {"session", session}, {"from", fromHex}});
}

std::string renderRelayOk() {
  return "{\"type\":\"relay-ok\"}\n";
}

// Head and tail frame a list that is put together piece by piece: the elements between them need
// their own commas, and with none the two still join to a valid empty list.
std::string_view peersHead() {
  return "{\"type\":\"peers\",\"peers\":[";
}
std::string_view peersTail() {
  return "]}\n";
}

}  // namespace control
