// Full peer lists in parts: where a list breaks, and that the lines of a
// big list are each short and together make the list, numbered on the last.
#include <gtest/gtest.h>

#include "meshproto/control_messages.h"

namespace meshproto {
namespace {

NodeInfo node(int n) {
  NodeInfo info;
  info.id = "node-" + std::to_string(n);
  info.name = "build-" + std::to_string(n);
  info.dnsName = info.name + ".mesh.internal.";
  info.os = "linux";
  info.online = n % 2 == 0;
  info.addrs = {"100.64." + std::to_string(n / 256) + "." + std::to_string(n % 256),
                "fd5e:1c2b:9a00::" + std::to_string(n + 1)};
  std::array<std::uint8_t, 32> key{};
  key[0] = static_cast<std::uint8_t>(n >> 8);
  key[1] = static_cast<std::uint8_t>(n);
  info.key = key;
  info.keyHex = hexEncode(std::span<const std::uint8_t>(key));
  info.endpoints = {"192.0.2.7:41641", "[2001:db8::7]:41641"};
  return info;
}

TEST(PeerParts, APartTakesRecordsWhileItHoldsFewerThanItsBytes) {
  constexpr std::size_t k = kPeerPartBytes;
  struct Case {
    std::vector<std::size_t> records;  // NODE text sizes
    std::vector<std::size_t> parts;    // records per part
  };
  const Case cases[] = {
      {{}, {0}},                // an empty list is one empty part
      {{10, 20, 30}, {3}},      // a small list is one part
      {{k - 2, 1}, {2}},        // k - 1 bytes with its comma: one more fits
      {{k - 1, 1}, {1, 1}},     // k bytes: the next starts a part
      {{5, 3 * k, 5}, {2, 1}},  // a record bigger than a part fills one
      {{k, k, k}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peerPartSizes(c.records), c.parts) << testing::PrintToString(c.records);
  }
}

TEST(PeerParts, AListOfThreeThousandGoesInShortLinesThatMakeItWhole) {
  std::vector<NodeInfo> peers;
  for (int n = 0; n < 3000; ++n) peers.push_back(node(n));
  const std::string text = renderPeersInParts(peers, 42);
  ASSERT_GT(text.size(), 10 * kMaxLineBytes);  // one line would be refused
  std::vector<NodeInfo> whole;
  std::size_t lines = 0;
  bool ended = false;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    ASSERT_FALSE(ended) << "a line after the last part";
    const std::string_view line = std::string_view(text).substr(at, nl - at);
    EXPECT_LE(line.size(), kPeerPartBytes + 1024);
    auto m = parseServerMessage(line);
    ASSERT_TRUE(m) << m.error().message;
    auto& part = std::get<PeersMsg>(*m);
    ended = !part.more;
    EXPECT_EQ(part.seq, ended ? std::optional<std::uint64_t>(42) : std::nullopt);
    for (auto& n : part.peers) whole.push_back(std::move(n));
    ++lines;
  }
  EXPECT_TRUE(ended);
  EXPECT_GT(lines, 20u);
  ASSERT_EQ(whole.size(), peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    ASSERT_EQ(renderNode(whole[i]), renderNode(peers[i])) << i;
  }
}

TEST(PeerParts, APartSaysMoreAsTrueOrFalseAndAHelloSaysParts) {
  auto part = parseServerMessage("{\"type\":\"peers\",\"peers\":[],\"more\":true}");
  ASSERT_TRUE(part);
  EXPECT_TRUE(std::get<PeersMsg>(*part).more);
  auto bad = parseServerMessage("{\"type\":\"peers\",\"peers\":[],\"more\":1}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "\"more\" must be true or false");

  HelloMsg hello{std::string(32, 'k'), "box", "linux", "", {}, true, true};
  const std::string line = renderClientMessage(hello);
  EXPECT_NE(line.find("\"parts\":true"), std::string::npos) << line;
  auto back = parseClientMessage(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(std::get<HelloMsg>(*back).parts);
  hello.parts = false;
  EXPECT_EQ(renderClientMessage(hello).find("parts"), std::string::npos);  // old lines stay
  std::string wrong = line.substr(0, line.size() - 1);
  wrong.replace(wrong.find("\"parts\":true"), 12, "\"parts\":\"y\"");
  auto refused = parseClientMessage(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "\"parts\" must be true or false");
}

}  // namespace
}  // namespace meshproto
