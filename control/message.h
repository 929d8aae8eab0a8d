// The control protocol's messages: one JSON object per line, both ways.
//
// parseClientMessage() reads what nodes (and relay connections) send and
// checks every field's type and form, so the rest of the server only sees
// well-formed values. The render functions write the server's messages,
// each a complete line ending in "\n". Binary values are lower-case hex.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/result.h"

namespace control {

// Lines longer than this (without the "\n") are refused.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// A node reports at most this many direct endpoints.
inline constexpr std::size_t kMaxEndpoints = 64;

struct HelloMsg {
  std::string nodeKey;  // 32 raw bytes
  std::string name;     // as the node asked; made a host name by the server
  std::string os;
  std::string authKey;                 // may be empty
  std::vector<std::string> endpoints;  // "IP:PORT", IPv6 in brackets
};
struct AuthMsg {
  std::string sig;  // 64 raw bytes
};
struct PingMsg {};
struct PongMsg {};
struct EndpointsMsg {
  std::vector<std::string> endpoints;
};
struct RelayDialMsg {
  std::string nodeKey;  // 32 raw bytes: the dialler
  std::string peer;     // 32 raw bytes: the node it wants
  std::string session;  // 16 hex digits, as sent
  std::string sig;      // 64 raw bytes
};
struct RelayAcceptMsg {
  std::string nodeKey;  // 32 raw bytes
  std::string session;  // 16 hex digits, as sent
  std::string sig;      // 64 raw bytes
};

using ClientMsg =
    std::variant<HelloMsg, AuthMsg, PingMsg, PongMsg, EndpointsMsg, RelayDialMsg, RelayAcceptMsg>;

// One line (without its "\n") as a message; an error names what is wrong.
[[nodiscard]] Result<ClientMsg> parseClientMessage(std::string_view line);

// True when the text is "IP:PORT" with a literal IPv4 address, or
// "[IPv6]:PORT", and a port from 1 to 65535.
[[nodiscard]] bool isEndpoint(std::string_view text);

// The texts that nodes sign.
[[nodiscard]] std::string loginText(std::string_view nonceHex, std::string_view nodeKeyHex);
[[nodiscard]] std::string relayDialText(std::string_view session, std::string_view peerHex);
[[nodiscard]] std::string relayAcceptText(std::string_view session);

// One node as the peer lists and the welcome show it.
struct NodeView {
  std::string id;
  std::string name;
  std::string dnsName;  // name + "." + domain + "."
  std::string os;
  bool online = false;
  std::vector<std::string> addrs;  // IPv4, then IPv6
  std::string nodeKey;             // 32 raw bytes
  std::vector<std::string> endpoints;
};

// The NODE object without a line end.
[[nodiscard]] std::string renderNode(const NodeView& node);

[[nodiscard]] std::string renderChallenge(std::string_view nonceHex);
[[nodiscard]] std::string renderWelcome(const NodeView& self, std::string_view domain,
                                        std::string_view relayName);
[[nodiscard]] std::string renderPending(std::string_view id, std::string_view message);
[[nodiscard]] std::string renderError(std::string_view message);
// A notice that leaves the connection open; `code` names the case for
// programs ("key-in-use"), `message` says it for people.
[[nodiscard]] std::string renderWarning(std::string_view code, std::string_view message);
[[nodiscard]] std::string renderPing();
[[nodiscard]] std::string renderPong();
[[nodiscard]] std::string renderRelayRequest(std::string_view session, std::string_view fromHex);
[[nodiscard]] std::string renderRelayOk();
// The start and end of a peers line; the NODE objects go between, joined by ",".
[[nodiscard]] std::string_view peersHead();
[[nodiscard]] std::string_view peersTail();

}  // namespace control
