/*
 * Covers the link between two servers: JSON lines for the handshake, then binary frames that name
 * both receiver and sender. In the handshake each proof is an HMAC-SHA256, keyed with the shared
 * secret, over a text made from the role and the transcript. Hello and auth are read from objects
 * that are already parsed, while the replies are parsed here from their line. After that,
 * datagrams and "not here" notices share one frame layout.
 */
#include "meshproto/server_link.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "meshproto/control_messages.h"
#include "server_link_fields.h"

namespace meshproto {

namespace {

using fields::json;

std::string line(const json& j) {
  return fields::dump(j) + "\n";
}

// Checks the alphabet as well as the size, so an id taken from a message fits the line-based proof
// text.
Result<std::string> serverIdField(const json& j) {
  auto id = fields::string(j, "serverId", kMaxServerIdBytes, true);
  if (!id) return std::unexpected(id.error());
  if (!isServerId(*id)) return fail("\"serverId\" must be 1 to 64 of 0-9, a-z and -");
  return id;
}

}  // namespace

// The dialler's values come first whichever side computes, so both ends get the same bytes. The
// role keeps one side's proof from serving as the other's, and the two nonces tie it to this one
// handshake. Hex and valid server ids contain no line break, so neighbouring fields cannot run
// into each other.
std::string serverLinkProofText(std::string_view role, const ServerLinkTranscript& t) {
  std::string text = "vesk-mesh server link\n";
  text += role;
  text += "\n" + hexEncode(t.diallerNonce) + "\n" + hexEncode(t.listenerNonce) + "\n";
  text += t.diallerId + "\n" + t.listenerId + "\n" + hexEncode(t.channel);
  return text;
}

// Returns the 32 raw bytes of the MAC, not hex, or an empty string when the HMAC fails. Callers
// must treat empty as failure.
std::string serverLinkProof(std::string_view secret, std::string_view role,
                            const ServerLinkTranscript& t) {
  const std::string text = serverLinkProofText(role, t);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac,
           &macLen) == nullptr) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(mac), macLen);
}

bool serverLinkProofMatches(std::string_view secret, std::string_view role,
                            const ServerLinkTranscript& t, std::string_view proof) {
  const std::string want = serverLinkProof(secret, role, t);
  // Without the first test, a failed HMAC would match an empty proof. The sizes must agree before
  // the comparison, which reads want.size() bytes from both; it takes the same time wherever the
  // first difference is.
  return !want.empty() && proof.size() == want.size() &&
         CRYPTO_memcmp(want.data(), proof.data(), want.size()) == 0;
}

bool isServerId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxServerIdBytes &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-';
         });
}

std::string renderServerHello(const ServerHelloMsg& m) {
  return line({{"type", "server-hello"},
               {"version", kServerLinkVersion},
               {"serverId", m.serverId},
               {"nonce", hexEncode(m.nonce)}});
}

std::string renderServerChallenge(const ServerChallengeMsg& m) {
  return line({{"type", "server-challenge"},
               {"serverId", m.serverId},
               {"nonce", hexEncode(m.nonce)},
               {"proof", hexEncode(m.proof)}});
}

std::string renderServerAuth(const ServerAuthMsg& m) {
  return line({{"type", "server-auth"}, {"proof", hexEncode(m.proof)}});
}

std::string renderServerOk() {
  return "{\"type\":\"server-ok\"}\n";
}

Result<ServerHelloMsg> serverHelloOf(const json& j) {
  // The version is checked first, so a peer with another version hears about that and not about a
  // field it lacks.
  if (auto v = fields::version(j, kServerLinkVersion); !v) return std::unexpected(v.error());
  auto id = serverIdField(j);
  if (!id) return std::unexpected(id.error());
  auto nonce = fields::hex(j, "nonce", kServerLinkNonceBytes);
  if (!nonce) return std::unexpected(nonce.error());
  return ServerHelloMsg{std::move(*id), std::move(*nonce)};
}

Result<ServerAuthMsg> serverAuthOf(const json& j) {
  auto proof = fields::hex(j, "proof", kServerLinkProofBytes);
  if (!proof) return std::unexpected(proof.error());
  return ServerAuthMsg{std::move(*proof)};
}

// An "error" line from the other side is a successful parse and yields ServerRefusedMsg; a failed
// Result means that the line itself was unusable. Callers have to handle the two separately.
Result<ServerLinkReply> parseServerLinkReply(std::string_view text) {
  auto parsed = fields::parseObject(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json& j = *parsed;
  auto t = j.find("type");
  // get_ref() below throws if the value is not a string, so the type is tested here.
  if (t == j.end() || !t->is_string()) return fail("\"type\" must be a string");
  const auto& type = t->get_ref<const std::string&>();
  if (type == "server-challenge") {
    auto id = serverIdField(j);
    if (!id) return std::unexpected(id.error());
    auto nonce = fields::hex(j, "nonce", kServerLinkNonceBytes);
    if (!nonce) return std::unexpected(nonce.error());
    auto proof = fields::hex(j, "proof", kServerLinkProofBytes);
    if (!proof) return std::unexpected(proof.error());
    return ServerChallengeMsg{std::move(*id), std::move(*nonce), std::move(*proof)};
  }
  if (type == "server-ok") return ServerOkMsg{};
  if (type == "error") {
    auto m = fields::string(j, "message", kMaxLineBytes, true);
    if (!m) return std::unexpected(m.error());
    return ServerRefusedMsg{std::move(*m)};
  }
  return fail("unexpected message type " + type);
}

// Writes 32 bytes of receiver, 32 of sender and the length, high byte first. An empty datagram is
// refused because length 0 marks a notice; `out` is then unchanged.
bool appendServerLinkFrame(std::string& out, const PublicKey& to, const PublicKey& from,
                           std::span<const std::uint8_t> datagram) {
  if (datagram.empty() || datagram.size() > kMaxRelayDatagram) return false;
  out.append(reinterpret_cast<const char*>(to.data()), to.size());
  out.append(reinterpret_cast<const char*>(from.data()), from.size());
  out.push_back(static_cast<char>(datagram.size() >> 8));
  out.push_back(static_cast<char>(datagram.size() & 0xff));
  out.append(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  return true;
}

void appendServerLinkNotHere(std::string& out, const PublicKey& to) {
  out.append(reinterpret_cast<const char*>(to.data()), to.size());
  // A sender of 32 zero bytes and a length of two zero bytes complete the 66-byte header, with no
  // datagram behind it.
  out.append(34, '\0');
}

// Returns one frame per call, or an empty optional until it is complete; until then nothing is
// consumed and the header is looked at afresh each time. A notice comes out as a frame with an
// empty datagram.
Result<std::optional<ServerLinkFrame>> ServerLinkFrameDecoder::next() {
  if (buf_.failed()) return fail("malformed server link stream");
  std::size_t have = buf_.size();
  if (have < kServerLinkFrameHeader) return std::nullopt;
  const std::uint8_t* p = buf_.held().data();
  // The length follows the two keys: bytes 0x05 0xDC mean 1500.
  std::size_t length = (std::size_t{p[64]} << 8) | p[65];
  // Marks the buffer as failed before reporting, so that no later call tries to read frames from a
  // stream whose boundaries are in doubt.
  auto failWith = [&](std::string message) {
    buf_.fail();
    return fail(std::move(message));
  };
  if (length > kMaxRelayDatagram) {
    return failWith("server link frame of " + std::to_string(length) + " bytes (0 to " +
                    std::to_string(kMaxRelayDatagram) + " allowed)");
  }
  // A notice has no sender, so a non-zero byte there shows a malformed stream. Both header checks
  // come before the wait for the datagram, so a bad frame is refused without waiting for its body.
  if (length == 0 && std::any_of(p + 32, p + 64, [](std::uint8_t b) { return b != 0; })) {
    return failWith("server link notice with a sender");
  }
  if (have < kServerLinkFrameHeader + length) return std::nullopt;
  ServerLinkFrame f;
  std::copy(p, p + 32, f.to.begin());
  std::copy(p + 32, p + 64, f.from.begin());
  // Points into the buffer without copying, so it is good only as long as the buffer keeps these
  // bytes.
  f.datagram = std::span(p + kServerLinkFrameHeader, length);
  buf_.take(kServerLinkFrameHeader + length);
  return f;
}

}  // namespace meshproto
