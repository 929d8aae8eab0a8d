/*
 * Builds the JSON lines of the relay sign-in and the binary frames that carry datagrams, and cuts
 * such frames out of a byte stream again. A frame is a 32-byte peer key, a two-byte length with
 * the high byte first, and the datagram.
 */
#include "meshproto/relay_frames.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace meshproto {

namespace {

using json = nlohmann::json;

// Invalid UTF-8 is replaced, where the library's default would throw. Line breaks inside strings
// are escaped, so the one at the end is the only raw one.
std::string line(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string relaySignInText(std::string_view nonceHex, std::string_view nodeKeyHex) {
  return "vesk-mesh relay\n" + std::string(nonceHex) + "\n" + std::string(nodeKeyHex);
}

std::string renderRelayHello(const PublicKey& nodeKey) {
  return line({{"type", "relay-hello"},
               {"version", kRelayVersion},
               {"nodeKey", hexEncode(std::span<const std::uint8_t>(nodeKey))}});
}

std::string renderRelayChallenge(std::string_view nonceHex) {
  return line({{"type", "relay-challenge"}, {"nonce", nonceHex}});
}

std::string renderRelayAuth(std::string_view sig) {
  return line({{"type", "relay-auth"}, {"sig", hexEncode(sig)}});
}

// On refusal `out` is left untouched. A datagram of 300 bytes gets the length bytes 0x01 0x2C.
bool appendRelayFrame(std::string& out, const PublicKey& peer,
                      std::span<const std::uint8_t> datagram) {
  if (datagram.empty() || datagram.size() > kMaxRelayDatagram) return false;
  out.append(reinterpret_cast<const char*>(peer.data()), peer.size());
  out.push_back(static_cast<char>(datagram.size() >> 8));
  out.push_back(static_cast<char>(datagram.size() & 0xff));
  out.append(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  return true;
}

// An empty optional means that more bytes are needed, and nothing is consumed then. An error is
// final: with a bad length the start of the next frame is unknown, so the buffer is marked failed
// and later calls fail too.
Result<std::optional<RelayFrame>> RelayFrameDecoder::next() {
  if (buf_.failed()) return fail("malformed relay stream");
  std::size_t have = buf_.size();
  if (have < kRelayFrameHeader) return std::nullopt;
  const std::uint8_t* p = buf_.held().data();
  std::size_t length = (std::size_t{p[32]} << 8) | p[33];
  if (length == 0 || length > kMaxRelayDatagram) {
    buf_.fail();
    return fail("relay frame of " + std::to_string(length) + " bytes (1 to " +
                std::to_string(kMaxRelayDatagram) + " allowed)");
  }
  if (have < kRelayFrameHeader + length) return std::nullopt;
  RelayFrame f;
  std::copy(p, p + 32, f.peer.begin());
  // A view into the bytes of buf_, not a copy; a caller that keeps the datagram longer than the
  // buffer does must copy it.
  f.datagram = std::span(p + kRelayFrameHeader, length);
  buf_.take(kRelayFrameHeader + length);
  return f;
}

}  // namespace meshproto
