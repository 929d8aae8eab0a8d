// The relay connection's frames and sign-in lines.
#include "meshproto/relay_frames.h"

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

// The length 258 is 0x0102, so its two bytes differ and a writer with the wrong byte order would
// give 02 01 and fail here.
TEST(RelayFrame, IsKeyThenBigEndianLengthThenDatagram) {
  std::string out;
  ASSERT_TRUE(appendRelayFrame(out, keyOf(0x11), bytes(258, 0x5a)));
  ASSERT_EQ(out.size(), 32u + 2 + 258);
  EXPECT_EQ(out.substr(0, 32), std::string(32, '\x11'));
  EXPECT_EQ(out.substr(32, 2), std::string("\x01\x02", 2));
  EXPECT_EQ(out.substr(34), std::string(258, '\x5a'));
  // An empty datagram and one a byte over the limit are both refused. The size check after them
  // shows that a refused call leaves `out` as it was, so a caller can go on using the same buffer.
  EXPECT_FALSE(appendRelayFrame(out, keyOf(1), {}));
  EXPECT_FALSE(appendRelayFrame(out, keyOf(1), bytes(kMaxRelayDatagram + 1, 0)));
  EXPECT_EQ(out.size(), 32u + 2 + 258);
}

TEST(RelayFrameDecoder, GivesFramesWhateverTheSplitOfTheStream) {
  std::string stream;
  // Datagram sizes run from 75 to 20 * 75 = 1500 bytes, the greatest length allowed. The fill byte
  // is the frame's number, so a lost or reordered frame shows.
  for (std::size_t i = 1; i <= 20; ++i) {
    ASSERT_TRUE(appendRelayFrame(stream, keyOf(static_cast<std::uint8_t>(i)),
                                 bytes(i * 75, static_cast<std::uint8_t>(i))));
  }
  // One byte at a time splits every header and datagram; 34 is exactly a header (32 + 2); 1600 is
  // more than the longest frame (1534), so one piece can finish several.
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{34}, std::size_t{1600}, stream.size()}) {
    RelayFrameDecoder d;
    std::size_t seen = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      d.feed(std::string_view(stream).substr(at, piece));
      // next() has three outcomes: an error, an empty optional when more bytes are needed, or a
      // frame. It is called until empty because one piece may complete more than one frame.
      for (;;) {
        auto f = d.next();
        ASSERT_TRUE(f) << f.error().message;
        if (!*f) break;
        ++seen;
        EXPECT_EQ((*f)->peer, keyOf(static_cast<std::uint8_t>(seen)));
        ASSERT_EQ((*f)->datagram.size(), seen * 75);
        EXPECT_EQ((*f)->datagram[0], static_cast<std::uint8_t>(seen));
      }
      // Once drained, the decoder may hold no more than one frame and one piece, so its memory
      // does not grow with the stream.
      EXPECT_LE(d.buffered(), kRelayFrameHeader + kMaxRelayDatagram + piece);
    }
    EXPECT_EQ(seen, 20u) << "pieces of " << piece;
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(RelayFrameDecoder, RefusesLengthsOutsideOneTo1500AndStaysFailed) {
  struct Case {
    std::uint8_t hi, lo;
    const char* error;
  };
  const Case cases[] = {
      {0, 0, "relay frame of 0 bytes (1 to 1500 allowed)"},
      {0x05, 0xdd, "relay frame of 1501 bytes (1 to 1500 allowed)"},
      {0xff, 0xff, "relay frame of 65535 bytes (1 to 1500 allowed)"},
  };
  for (const Case& c : cases) {
    RelayFrameDecoder d;
    std::string head(32, 'k');
    head.push_back(static_cast<char>(c.hi));
    head.push_back(static_cast<char>(c.lo));
    // Only the header is fed, with no datagram behind it: a bad length such as 0x05dd = 1501 must
    // be refused at once, not waited for.
    d.feed(head);
    auto f = d.next();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, c.error);
    // After a bad length the start of the next frame is unknown, so even a well-formed frame is
    // refused, and its bytes are dropped rather than buffered.
    std::string good;
    ASSERT_TRUE(appendRelayFrame(good, keyOf(1), bytes(10, 1)));
    d.feed(good);
    EXPECT_FALSE(d.next());
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(RelaySignIn, LinesAndSignedTextAreExact) {
  std::string abs;
  for (int i = 0; i < 32; ++i) abs += "ab";
  EXPECT_EQ(renderRelayHello(keyOf(0xab)),
            "{\"nodeKey\":\"" + abs + "\",\"type\":\"relay-hello\",\"version\":2}\n");
  // The challenge carries its nonce as the text given, 64 characters in and out, while the auth
  // line below turns 64 raw signature bytes into 128 hex digits.
  EXPECT_EQ(renderRelayChallenge(std::string(64, '0')),
            "{\"nonce\":\"" + std::string(64, '0') + "\",\"type\":\"relay-challenge\"}\n");
  EXPECT_EQ(
      renderRelayAuth(std::string(64, '\x01')), "{\"sig\":\"" + [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "01";
        return s;
      }() + "\",\"type\":\"relay-auth\"}\n");
  EXPECT_EQ(relaySignInText("n1", "k1"), "vesk-mesh relay\nn1\nk1");
}

}  // namespace
}  // namespace meshproto
