// The link between two control servers: its sign-in lines, the proof both
// sides make, and its frames.
#include "meshproto/server_link.h"

#include <gtest/gtest.h>

#include "meshproto/control_messages.h"

namespace meshproto {
namespace {

PublicKey keyOf(std::uint8_t v) {
  PublicKey k{};
  k.fill(v);
  return k;
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) {
  return std::vector<std::uint8_t>(n, v);
}

// `n` counts raw bytes, so the text has 2 * n digits: hexOf(7, 32) is "07" 32 times.
std::string hexOf(std::uint8_t v, std::size_t n) {
  return hexEncode(std::string(n, static_cast<char>(v)));
}

// The five fields all differ, so a proof text that swapped the two ids or the two nonces would not
// match the expected one.
ServerLinkTranscript sampleTranscript() {
  return {"a1", "b2", std::string(32, '\x01'), std::string(32, '\x02'), std::string(4, '\xcd')};
}

TEST(ServerLinkSignIn, LinesAreExactAndParseOnTheirSide) {
  // Messages hold the nonce and proof as 32 raw bytes and only the lines carry hex, so parsing
  // must give back these same strings.
  const std::string nonce(32, '\x07'), proof(32, '\x09');
  std::string hello = renderServerHello({"a1", nonce});
  EXPECT_EQ(hello, "{\"nonce\":\"" + hexOf(7, 32) +
                       "\",\"serverId\":\"a1\",\"type\":\"server-hello\",\"version\":1}\n");
  EXPECT_EQ(renderServerAuth({proof}),
            "{\"proof\":\"" + hexOf(9, 32) + "\",\"type\":\"server-auth\"}\n");
  EXPECT_EQ(renderServerOk(), "{\"type\":\"server-ok\"}\n");

  // The dialler's lines arrive on the control listener.
  auto h = parseClientMessage(std::string_view(hello).substr(0, hello.size() - 1));
  // The parser was given the line without its final newline, which the renderer adds.
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(std::get<ServerHelloMsg>(*h).serverId, "a1");
  EXPECT_EQ(std::get<ServerHelloMsg>(*h).nonce, nonce);
  // This line comes from the general client renderer, not renderServerAuth, so the message is also
  // checked through that path.
  std::string auth = renderClientMessage(ServerAuthMsg{proof});
  auto a = parseClientMessage(std::string_view(auth).substr(0, auth.size() - 1));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(std::get<ServerAuthMsg>(*a).proof, proof);

  // The listener's answers arrive at the dialler.
  std::string challenge = renderServerChallenge({"b2", nonce, proof});
  auto c = parseServerLinkReply(std::string_view(challenge).substr(0, challenge.size() - 1));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(std::get<ServerChallengeMsg>(*c).serverId, "b2");
  EXPECT_EQ(std::get<ServerChallengeMsg>(*c).nonce, nonce);
  EXPECT_EQ(std::get<ServerChallengeMsg>(*c).proof, proof);
  EXPECT_TRUE(
      std::holds_alternative<ServerOkMsg>(*parseServerLinkReply("{\"type\":\"server-ok\"}")));
  // A refusal from the other server parses successfully, as one more kind of message. A caller
  // that only checks for a parse error would miss it and must look at which alternative it holds.
  auto refused = parseServerLinkReply("{\"type\":\"error\",\"message\":\"no\"}");
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<ServerRefusedMsg>(*refused).message, "no");
}

TEST(ServerLinkSignIn, MalformedLinesNameTheirFault) {
  struct Case {
    bool reply;  // parsed by the dialler, else by the listener
    std::string line;
    std::string error;
  };
  // A well-formed nonce, so that the lines using it fail only for the fault their case names.
  const std::string nonce = hexOf(1, 32);
  // Each line has a single fault, which makes the expected message independent of the order in
  // which fields are checked. The last one has a type of the relay's sign-in, which a dialler must
  // not accept here.
  const Case cases[] = {
      {false,
       "{\"type\":\"server-hello\",\"version\":2,\"serverId\":\"a\",\"nonce\":\"" + nonce + "\"}",
       "\"version\" must be 1"},
      {false,
       "{\"type\":\"server-hello\",\"version\":1,\"serverId\":\"A!\",\"nonce\":\"" + nonce + "\"}",
       "\"serverId\" must be 1 to 64 of 0-9, a-z and -"},
      {false, "{\"type\":\"server-hello\",\"version\":1,\"serverId\":\"a\",\"nonce\":\"00\"}",
       "\"nonce\" must be hex of 32 bytes"},
      {false, "{\"type\":\"server-auth\"}", "missing \"proof\""},
      {true, "{\"type\":\"server-challenge\",\"serverId\":\"b\",\"nonce\":\"" + nonce + "\"}",
       "missing \"proof\""},
      {true, "{\"type\":\"relay-ok\"}", "unexpected message type relay-ok"},
  };
  for (const Case& c : cases) {
    // The two directions have separate parsers, so `reply` picks the one that would receive the
    // line.
    std::string error = c.reply ? parseServerLinkReply(c.line).error().message
                                : parseClientMessage(c.line).error().message;
    EXPECT_EQ(error, c.error) << c.line;
  }
}

TEST(ServerLinkProof, IsHmacSha256OfTheTranscriptBoundToRoleAndEveryField) {
  const std::string secret(32, '\x42');
  ServerLinkTranscript t = sampleTranscript();
  // The fields are joined by newlines with none at the end, nonces before ids, and the binary ones
  // in hex. Parsed ids hold only 0-9, a-z and -, so no id can contain a newline and shift the
  // fields after it.
  EXPECT_EQ(serverLinkProofText(kDiallerRole, t), "vesk-mesh server link\ndialler\n" +
                                                      hexOf(1, 32) + "\n" + hexOf(2, 32) +
                                                      "\na1\nb2\ncdcdcdcd");
  // HMAC-SHA256 of that text under the secret, computed elsewhere.
  EXPECT_EQ(hexEncode(serverLinkProof(secret, kDiallerRole, t)),
            "4c088fe3048fcbfa633fa72880eccebc813ba6d565242d1642cc64f83bd34dc9");
  // The role is part of the text, so a dialler's proof sent back to it does not pass as the
  // listener's. Another secret or a proof of 31 bytes fails as well.
  const std::string proof = serverLinkProof(secret, kDiallerRole, t);
  EXPECT_TRUE(serverLinkProofMatches(secret, kDiallerRole, t, proof));
  EXPECT_FALSE(serverLinkProofMatches(secret, kListenerRole, t, proof));
  EXPECT_FALSE(serverLinkProofMatches(std::string(32, '\x43'), kDiallerRole, t, proof));
  EXPECT_FALSE(serverLinkProofMatches(secret, kDiallerRole, t, proof.substr(1)));
  using Field = std::string ServerLinkTranscript::*;
  // Each round changes one bit in one field, for example "a1" to "`1", and the old proof must
  // fail. A field added to the transcript belongs in this list too, or nothing here shows that the
  // proof covers it.
  for (Field f : {&ServerLinkTranscript::diallerId, &ServerLinkTranscript::listenerId,
                  &ServerLinkTranscript::diallerNonce, &ServerLinkTranscript::listenerNonce,
                  &ServerLinkTranscript::channel}) {
    // A new copy each round keeps the earlier changes out, so the failure comes from this field
    // alone.
    ServerLinkTranscript other = t;
    (other.*f)[0] ^= 1;
    EXPECT_FALSE(serverLinkProofMatches(secret, kDiallerRole, other, proof));
  }
}

TEST(ServerLinkFrame, IsToThenFromThenBigEndianLengthThenDatagram) {
  std::string out;
  // The header is 32 + 32 + 2 = 66 bytes. As 258 is 0x0102, the length bytes also show their
  // order.
  ASSERT_TRUE(appendServerLinkFrame(out, keyOf(0x11), keyOf(0x22), bytes(258, 0x5a)));
  ASSERT_EQ(out.size(), 66u + 258);
  EXPECT_EQ(out.substr(0, 32), std::string(32, '\x11'));
  EXPECT_EQ(out.substr(32, 32), std::string(32, '\x22'));
  EXPECT_EQ(out.substr(64, 2), std::string("\x01\x02", 2));
  EXPECT_EQ(out.substr(66), std::string(258, '\x5a'));
  // An empty datagram is refused because length 0 marks a notice on this link. Neither refusal may
  // add bytes to `out`.
  EXPECT_FALSE(appendServerLinkFrame(out, keyOf(1), keyOf(2), {}));
  EXPECT_FALSE(appendServerLinkFrame(out, keyOf(1), keyOf(2), bytes(kMaxRelayDatagram + 1, 0)));
  EXPECT_EQ(out.size(), 66u + 258);
  // A notice is a bare header: the key it is about, then 34 zero bytes, which are the 32 of the
  // sender and the 2 of the length.
  std::string notice;
  appendServerLinkNotHere(notice, keyOf(0x33));
  EXPECT_EQ(notice, std::string(32, '\x33') + std::string(34, '\0'));
}

TEST(ServerLinkFrameDecoder, GivesFramesAndNoticesWhateverTheSplitOfTheStream) {
  std::string stream;
  for (std::size_t i = 1; i <= 20; ++i) {
    auto v = static_cast<std::uint8_t>(i);
    // Every fifth entry is a notice, the last one included, so the stream ends with a header that
    // must be given out without waiting for a datagram.
    if (i % 5 == 0) {
      appendServerLinkNotHere(stream, keyOf(v));
    } else {
      // The sender's fill is 100 above the receiver's, at most 119, so it fits a byte and swapped
      // keys would show.
      ASSERT_TRUE(appendServerLinkFrame(stream, keyOf(v), keyOf(v + 100), bytes(i * 75, v)));
    }
  }
  // A piece of 65 bytes ends one short of the first header, and 1600 exceeds the longest frame
  // allowed (1566).
  for (std::size_t piece : {std::size_t{1}, std::size_t{65}, std::size_t{1600}, stream.size()}) {
    ServerLinkFrameDecoder d;
    std::size_t seen = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      d.feed(std::string_view(stream).substr(at, piece));
      // Drained after each piece, since one piece can complete several frames or notices; an empty
      // optional means that more bytes are needed.
      for (;;) {
        auto f = d.next();
        ASSERT_TRUE(f) << f.error().message;
        if (!*f) break;
        ++seen;
        auto v = static_cast<std::uint8_t>(seen);
        EXPECT_EQ((*f)->to, keyOf(v));
        // A notice comes out as an ordinary frame with an empty datagram and an all-zero sender;
        // the empty datagram is what tells a reader which of the two it has.
        if (seen % 5 == 0) {
          EXPECT_TRUE((*f)->datagram.empty());
          EXPECT_EQ((*f)->from, PublicKey{});
        } else {
          EXPECT_EQ((*f)->from, keyOf(static_cast<std::uint8_t>(v + 100)));
          ASSERT_EQ((*f)->datagram.size(), seen * 75);
          EXPECT_EQ((*f)->datagram[0], v);
        }
      }
      // What remains after draining is bounded by one frame and one piece, however long the stream
      // is.
      EXPECT_LE(d.buffered(), kServerLinkFrameHeader + kMaxRelayDatagram + piece);
    }
    EXPECT_EQ(seen, 20u) << "pieces of " << piece;
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(ServerLinkFrameDecoder, RefusesLongFramesAndNoticesWithASenderAndStaysFailed) {
  struct Case {
    std::uint8_t from, hi, lo;
    const char* error;
  };
  // Length 0 is allowed here, unlike on the relay connection, but only with an all-zero sender.
  // The second case has such a sender and is still refused for its length.
  const Case cases[] = {
      {1, 0x05, 0xdd, "server link frame of 1501 bytes (0 to 1500 allowed)"},
      {0, 0xff, 0xff, "server link frame of 65535 bytes (0 to 1500 allowed)"},
      {1, 0, 0, "server link notice with a sender"},
  };
  for (const Case& c : cases) {
    ServerLinkFrameDecoder d;
    std::string head = std::string(32, 'k') + std::string(32, static_cast<char>(c.from));
    head.push_back(static_cast<char>(c.hi));
    head.push_back(static_cast<char>(c.lo));
    // The 66 header bytes alone must be enough for the refusal.
    d.feed(head);
    auto f = d.next();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, c.error);
    // The decoder cannot find the next frame after a fault, so a good one is refused too and
    // nothing of it is kept.
    std::string good;
    ASSERT_TRUE(appendServerLinkFrame(good, keyOf(1), keyOf(2), bytes(10, 1)));
    d.feed(good);
    EXPECT_FALSE(d.next());
    EXPECT_EQ(d.buffered(), 0u);
  }
}

}  // namespace
}  // namespace meshproto
