// The datagram relay connection: a node's one long-lived connection to the
// control server's listener (TLS for https://) that carries its session
// datagrams for peers it can't reach directly.
//
// Sign-in, one JSON line each way at a time (keys in any order):
//   node   -> {"type":"relay-hello","version":2,"nodeKey":HEX32}
//   server -> {"type":"relay-challenge","nonce":HEX32}   (fresh per connection)
//   node   -> {"type":"relay-auth","sig":HEX64}          (over relaySignInText)
//   server -> {"type":"relay-ok"}, or {"type":"error",...} and the end
// then binary frames both ways: peerKey(32) | length(2, big endian) |
// datagram(length), length 1..kMaxRelayDatagram. From a node, peerKey names
// the destination; from the server, the source.
//
// Parsing of the sign-in lines lives with the other lines
// (control_messages.h); the frame decoder is here. Not thread-safe: one
// decoder per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meshproto/bytes.h"
#include "meshproto/frame_buffer.h"
#include "meshproto/result.h"

namespace meshproto {

inline constexpr int kRelayVersion = 2;
inline constexpr std::size_t kMaxRelayDatagram = 1500;
inline constexpr std::size_t kRelayFrameHeader = 34;

struct RelayHelloMsg {
  std::string nodeKey;  // 32 raw bytes
};
struct RelayChallengeMsg {
  std::string nonceHex;  // 64 hex digits
};
struct RelayAuthMsg {
  std::string sig;  // 64 raw bytes
};

// What the node signs: "vesk-mesh relay\n" + nonceHex + "\n" + nodeKeyHex.
[[nodiscard]] std::string relaySignInText(std::string_view nonceHex, std::string_view nodeKeyHex);
[[nodiscard]] std::string renderRelayHello(const PublicKey& nodeKey);
[[nodiscard]] std::string renderRelayChallenge(std::string_view nonceHex);
[[nodiscard]] std::string renderRelayAuth(std::string_view sig);

// Appends one frame to out; false (out unchanged) when the datagram is empty
// or longer than kMaxRelayDatagram.
bool appendRelayFrame(std::string& out, const PublicKey& peer,
                      std::span<const std::uint8_t> datagram);

// One decoded frame; the datagram points into the decoder's buffer and stays
// valid until the next feed() or next().
struct RelayFrame {
  PublicKey peer{};
  std::span<const std::uint8_t> datagram;
};

// Takes a byte stream in pieces of any size and gives its frames. At most
// one frame's worth of bytes is buffered beyond what feed() was given last.
class RelayFrameDecoder {
 public:
  // Adds bytes of the stream.
  void feed(std::span<const std::uint8_t> bytes) { buf_.feed(bytes); }
  void feed(std::string_view bytes) { buf_.feed(bytes); }
  // The next whole frame, nothing when more bytes are needed, or an error
  // when the stream is malformed (a length of 0 or over the maximum); after
  // an error the decoder stays failed.
  [[nodiscard]] Result<std::optional<RelayFrame>> next();
  // Bytes held that no frame has taken yet.
  [[nodiscard]] std::size_t buffered() const { return buf_.size(); }

 private:
  FrameBuffer buf_;
};

}  // namespace meshproto
