// The link between two control servers of one network: one long-lived
// connection to the other server's listener (TLS when that listener serves
// TLS) over which each passes relay frames for nodes whose relay connection
// the other holds.
//
// Sign-in, one JSON line each way at a time; both sides prove that they know
// the network's shared secret without sending it, each over both fresh
// nonces, both server ids and the TLS channel (keys in any order):
//   dialler  -> {"type":"server-hello","version":1,"serverId":ID,"nonce":HEX32}
//   listener -> {"type":"server-challenge","serverId":ID,"nonce":HEX32,"proof":HEX32}
//   dialler  -> {"type":"server-auth","proof":HEX32}
//   listener -> {"type":"server-ok"}, or {"type":"error",...} and the end
// The listener's proof is serverLinkProof(..., kListenerRole, ...), the
// dialler's the same with kDiallerRole; a dialler that finds the listener's
// proof wrong closes without answering.
//
// Then binary frames both ways:
//   to(32) | from(32) | length(2, big endian) | datagram(length)
// length 1..kMaxRelayDatagram: a datagram from node `from` for node `to`,
// whose relay connection the receiving server holds. Length 0 (with `from`
// all zeros) is a notice: the receiving server's sender should forget where
// it thought `to`'s relay connection was, because it is not there.
//
// The lines parse with the other lines of the control listener
// (control_messages.h; the listener's answers with parseServerLinkReply). Not
// thread-safe per object; the functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "meshproto/bytes.h"
#include "meshproto/frame_buffer.h"
#include "meshproto/relay_frames.h"
#include "meshproto/result.h"

namespace meshproto {

inline constexpr int kServerLinkVersion = 1;
inline constexpr std::size_t kServerLinkFrameHeader = 66;
inline constexpr std::size_t kServerLinkNonceBytes = 32;
inline constexpr std::size_t kServerLinkProofBytes = 32;
// A server id: 1 to this many bytes of [0-9a-z-].
inline constexpr std::size_t kMaxServerIdBytes = 64;

inline constexpr std::string_view kDiallerRole = "dialler";
inline constexpr std::string_view kListenerRole = "listener";

struct ServerHelloMsg {
  std::string serverId;
  std::string nonce;  // kServerLinkNonceBytes raw bytes
};
struct ServerChallengeMsg {
  std::string serverId;
  std::string nonce;  // raw
  std::string proof;  // raw
};
struct ServerAuthMsg {
  std::string proof;  // raw
};
struct ServerOkMsg {};
struct ServerRefusedMsg {
  std::string message;
};

// What a listener answers a dialler.
using ServerLinkReply = std::variant<ServerChallengeMsg, ServerOkMsg, ServerRefusedMsg>;

// What both sides bind their proofs to.
struct ServerLinkTranscript {
  std::string diallerId;
  std::string listenerId;
  std::string diallerNonce;   // raw
  std::string listenerNonce;  // raw
  // The TLS connection's exported keying material (serverLinkExporterLabel),
  // empty on plain TCP: a proof made on one connection is worth nothing on
  // another.
  std::string channel;
};

// The label both ends give the TLS exporter for `channel` (32 bytes).
inline constexpr std::string_view kServerLinkExporterLabel = "EXPORTER-vesk-mesh-server-link";

// The text both sides MAC: "vesk-mesh server link\n" + role + "\n" + hex of
// the dialler's nonce + "\n" + hex of the listener's nonce + "\n" + dialler
// id + "\n" + listener id + "\n" + hex of the channel.
[[nodiscard]] std::string serverLinkProofText(std::string_view role, const ServerLinkTranscript& t);
// HMAC-SHA256 of that text under the network's shared secret (32 raw bytes).
[[nodiscard]] std::string serverLinkProof(std::string_view secret, std::string_view role,
                                          const ServerLinkTranscript& t);
// Compares a proof received with the one expected in constant time.
[[nodiscard]] bool serverLinkProofMatches(std::string_view secret, std::string_view role,
                                          const ServerLinkTranscript& t, std::string_view proof);

// True for an id of 1 to kMaxServerIdBytes characters of [0-9a-z-].
[[nodiscard]] bool isServerId(std::string_view id);

[[nodiscard]] std::string renderServerHello(const ServerHelloMsg& m);
[[nodiscard]] std::string renderServerChallenge(const ServerChallengeMsg& m);
[[nodiscard]] std::string renderServerAuth(const ServerAuthMsg& m);
[[nodiscard]] std::string renderServerOk();
// A listener's answer line (without its "\n"); an error line becomes
// ServerRefusedMsg.
[[nodiscard]] Result<ServerLinkReply> parseServerLinkReply(std::string_view line);

// Appends one datagram frame; false (out unchanged) when the datagram is
// empty or longer than kMaxRelayDatagram.
bool appendServerLinkFrame(std::string& out, const PublicKey& to, const PublicKey& from,
                           std::span<const std::uint8_t> datagram);
// Appends the notice that `to`'s relay connection is not held here.
void appendServerLinkNotHere(std::string& out, const PublicKey& to);

// One decoded frame; an empty datagram is the not-here notice. The datagram
// points into the decoder's buffer and stays valid until the next feed() or
// next().
struct ServerLinkFrame {
  PublicKey to{};
  PublicKey from{};
  std::span<const std::uint8_t> datagram;
};

// Takes a server link's byte stream in pieces of any size and gives its
// frames. At most one frame's worth of bytes is buffered beyond what feed()
// was given last.
class ServerLinkFrameDecoder {
 public:
  void feed(std::span<const std::uint8_t> bytes) { buf_.feed(bytes); }
  void feed(std::string_view bytes) { buf_.feed(bytes); }
  // The next whole frame, nothing when more bytes are needed, or an error
  // when the stream is malformed (a length over the maximum, a notice with a
  // sender); after an error the decoder stays failed.
  [[nodiscard]] Result<std::optional<ServerLinkFrame>> next();
  [[nodiscard]] std::size_t buffered() const { return buf_.size(); }

 private:
  FrameBuffer buf_;
};

}  // namespace meshproto
