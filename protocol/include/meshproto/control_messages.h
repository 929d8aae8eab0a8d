// The control connection's messages: one JSON object per line, both ways,
// and the sign-in lines of the relay connections and the server links that
// share the control listener.
//
// Parsers check every field's type and form, so that a program only ever
// handles well-formed values; an error names what is wrong. Render functions
// write complete lines ending in "\n". Binary values travel as lower-case hex.
// All functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "meshproto/access_policy.h"
#include "meshproto/bytes.h"
#include "meshproto/relay_frames.h"
#include "meshproto/result.h"
#include "meshproto/server_link.h"

namespace meshproto {

// Lines longer than this (without the "\n") are refused.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// A full peer list sent in parts (to nodes of "parts") puts NODE records
// into one part until they pass this many bytes: each part is a line well
// under kMaxLineBytes whatever the size of the network.
inline constexpr std::size_t kPeerPartBytes = 32 * 1024;
// A node reports at most this many direct endpoints.
inline constexpr std::size_t kMaxEndpoints = 64;
// The version a hello names.
inline constexpr int kControlVersion = 1;

// ---- node -> server -------------------------------------------------------

struct HelloMsg {
  std::string nodeKey;  // 32 raw bytes
  std::string name;     // as the node asked; made a host name by the server
  std::string os;
  std::string authKey;                 // may be empty
  std::vector<std::string> endpoints;  // "IP:PORT", IPv6 in brackets
  // The node applies peer-list deltas ("deltas":true): after the first full
  // list it is sent only what changed. Servers that do not know the field
  // send full lists.
  bool deltas = false;
  // The node assembles full peer lists sent in parts ("parts":true): every
  // part but the last says "more". Servers that do not know the field send
  // each list as one line.
  bool parts = false;
  // A signed ID token (a JWT of an issuer the network trusts) that joins
  // the node in place of a join key; empty when the node has none.
  std::string idToken = {};
};
struct AuthMsg {
  std::string sig;  // 64 raw bytes
};
struct PingMsg {};
struct PongMsg {};
struct EndpointsMsg {
  std::vector<std::string> endpoints;
};
// "I want a direct path to this peer".
struct PunchRequestMsg {
  std::string peer;  // 32 raw bytes
};
// "Send me the full peer list": a node of "deltas" that missed one. Only
// for servers that sent it deltas.
struct PeersRequestMsg {};
// "I am stopping": a node that stops on purpose says so before it closes
// the connection, so that the server takes it offline (an ephemeral node off
// the network) at once instead of when its expiry comes.
struct LeaveMsg {};
// "I enforce the rules of this policy version now."
struct RulesAppliedMsg {
  std::uint64_t version = 0;
};
// "Move my record to this new key": a node whose key nears its expiry proves
// both keys, each signing rotateText(oldKey, newKey) (the old key is the one
// the connection logged in with).
struct RotateMsg {
  std::string newKey;  // 32 raw bytes
  std::string sigOld;  // 64 raw bytes, by the old key
  std::string sigNew;  // 64 raw bytes, by the new key
};

using ClientMsg =
    std::variant<HelloMsg, AuthMsg, PingMsg, PongMsg, EndpointsMsg, PunchRequestMsg, RelayHelloMsg,
                 RelayAuthMsg, PeersRequestMsg, ServerHelloMsg, ServerAuthMsg, LeaveMsg,
                 RulesAppliedMsg, RotateMsg>;

// One line (without its "\n") as a message.
[[nodiscard]] Result<ClientMsg> parseClientMessage(std::string_view line);
// The message as a line.
[[nodiscard]] std::string renderClientMessage(const ClientMsg& message);

// The text that a node signs to log in.
[[nodiscard]] std::string loginText(std::string_view nonceHex, std::string_view nodeKeyHex);
// The text both keys of a rotate sign: "vesk-mesh rotate\n" + old key's hex
// + "\n" + new key's hex.
[[nodiscard]] std::string rotateText(std::string_view oldKeyHex, std::string_view newKeyHex);

// ---- server -> node -------------------------------------------------------

// One node as the peer lists and the welcome show it.
struct NodeInfo {
  std::string id;
  std::string name;
  std::string dnsName;  // name + "." + domain + "."
  std::string os;
  bool online = false;
  std::vector<std::string> addrs;  // canonical IP texts, IPv4 first
  std::string keyHex;              // lower-case hex of key
  PublicKey key{};
  std::vector<std::string> endpoints;  // "IP:PORT"
  // Valid tags, at most kMaxTagsPerNode; the record has no "tags" field
  // when there are none.
  std::vector<std::string> tags;
};

struct ChallengeMsg {
  std::string nonceHex;
};
struct WelcomeMsg {
  NodeInfo self;
  std::string domain;
  std::string relayName;
  // When the node's key stops logging in (seconds since 1970); 0: never
  // (sent only when there is one).
  std::int64_t keyExpires = 0;
};
struct PendingMsg {
  std::string id;
  std::string message;
};
// The full list of the other nodes, or one part of it. `seq` (sent to nodes
// of "deltas") is the number of the last delta the list includes: the next
// delta to apply on top of it is seq + 1. `more` (to nodes of "parts"): the
// list goes on in the next peers line; the parts of one list follow each
// other with no other line between them, and the last one (without `more`)
// carries the seq.
struct PeersMsg {
  std::vector<NodeInfo> peers;
  std::optional<std::uint64_t> seq;
  bool more = false;
};
// Peer-list deltas, for nodes of "deltas" after a full list: one node's record
// added or changed (replacing the entry of its id, or of its key), or the id
// of a node that left. Each has the number after the last one; a node that
// sees a number other than its last + 1 missed one and asks for the full list.
struct PeerMsg {
  std::uint64_t seq = 0;
  NodeInfo node;
};
struct PeerGoneMsg {
  std::uint64_t seq = 0;
  std::string id;
};
struct ErrorMsg {
  std::string message;
};
// A notice that leaves the connection open; `code` names the case for
// programs ("key-in-use"), `message` says it for people.
struct WarningMsg {
  std::string code;
  std::string message;
};
// A peer asks for a direct path: its endpoints, to send probes to.
struct PunchMsg {
  PublicKey peer{};
  std::vector<std::string> endpoints;
};
struct RelayOkMsg {};
// The rules of the network's policy that concern the recipient (name it, by
// its host name, one of its tags or "*", in their "from" or their "to"), in
// the policy's order. Version 0 (and no rules): the network has no policy,
// every stream is allowed; a version above 0 with no rules allows nothing.
// To nodes of "deltas" a rules line after the first peer list is a delta
// numbered as peer and peer-gone are.
struct RulesMsg {
  std::uint64_t version = 0;
  std::vector<AccessRule> rules;
  std::optional<std::uint64_t> seq;
};
// The answer to a rotate: the record is under the new key, which logs in
// until keyExpires (seconds since 1970; 0: never); the old key logs in no
// more.
struct RotatedMsg {
  std::int64_t keyExpires = 0;
};
// A message type this version does not know (sent by a later server).
struct UnknownMsg {
  std::string type;
};

using ServerMsg = std::variant<ChallengeMsg, WelcomeMsg, PendingMsg, PeersMsg, ErrorMsg, WarningMsg,
                               PingMsg, PongMsg, PunchMsg, RelayOkMsg, RelayChallengeMsg,
                               UnknownMsg, PeerMsg, PeerGoneMsg, RulesMsg, RotatedMsg>;

// One line (without its "\n") as a message; unknown types are no error.
[[nodiscard]] Result<ServerMsg> parseServerMessage(std::string_view line);

// The NODE object without a line end.
[[nodiscard]] std::string renderNode(const NodeInfo& node);
[[nodiscard]] std::string renderChallenge(std::string_view nonceHex);
[[nodiscard]] std::string renderWelcome(const NodeInfo& self, std::string_view domain,
                                        std::string_view relayName, std::int64_t keyExpires = 0);
[[nodiscard]] std::string renderPending(std::string_view id, std::string_view message);
[[nodiscard]] std::string renderError(std::string_view message);
[[nodiscard]] std::string renderWarning(std::string_view code, std::string_view message);
[[nodiscard]] std::string renderPing();
[[nodiscard]] std::string renderPong();
[[nodiscard]] std::string renderPunch(const PunchMsg& punch);
[[nodiscard]] std::string renderRelayOk();
[[nodiscard]] std::string renderRotated(std::int64_t keyExpires);
// A whole peers line; peersHead() + NODEs joined by "," + peersTail(seq) is
// the same text, for senders that share the NODE texts between lists.
[[nodiscard]] std::string renderPeers(const std::vector<NodeInfo>& peers,
                                      std::optional<std::uint64_t> seq = std::nullopt);
[[nodiscard]] std::string_view peersHead();
[[nodiscard]] std::string peersTail(std::optional<std::uint64_t> seq = std::nullopt);
// The tail of every part of a list in parts but the last (whose tail is
// peersTail(seq)).
[[nodiscard]] std::string_view peersPartTail();
// Where a list in parts breaks: the sizes of NODE texts in list order in,
// the number of records of each part out (at least one each; one empty part
// for an empty list). A part takes records while it holds fewer than
// kPeerPartBytes of them.
[[nodiscard]] std::vector<std::size_t> peerPartSizes(const std::vector<std::size_t>& nodeBytes);
// A list in parts, as a node of "parts" gets it: the lines one after another.
[[nodiscard]] std::string renderPeersInParts(const std::vector<NodeInfo>& peers,
                                             std::optional<std::uint64_t> seq = std::nullopt);
// The delta lines; nodeText is a NODE as renderNode() gives it, so that a
// sender renders each record once for its lists and its deltas.
[[nodiscard]] std::string renderPeerChanged(std::uint64_t seq, std::string_view nodeText);
[[nodiscard]] std::string renderPeerGone(std::uint64_t seq, std::string_view id);
// A rules line; ruleTexts are rules as renderAccessRule() gives them, so that
// a sender renders each rule once for all its recipients. Version 0 carries
// no rules.
[[nodiscard]] std::string renderRules(std::uint64_t version, std::span<const std::string> ruleTexts,
                                      std::optional<std::uint64_t> seq = std::nullopt);
[[nodiscard]] std::string renderRules(const RulesMsg& rules);

}  // namespace meshproto
