// The control lines: what each side renders, and how each side's parser
// reads and refuses lines.
#include "meshproto/control_messages.h"

#include <gtest/gtest.h>

namespace meshproto {
namespace {

// The key is kept in two forms because messages hold the 32 raw bytes while lines carry hex: 64
// letters 'a' decode to 32 bytes of 0xaa. The dereference below runs at static initialization, so
// this text must stay valid hex of that length and must be defined first.
const std::string kKeyHex(64, 'a');
const std::string kKey = *hexDecode(kKeyHex, 32);

// Gives a node whose addresses already stand in the parser's order, IPv4 before IPv6, so it reads
// back unchanged from a round trip. It sets no tags, and exact-text tests rely on that. The two
// key fields must describe the same bytes.
NodeInfo sampleNode() {
  NodeInfo n;
  n.id = "n1";
  n.name = "box";
  n.dnsName = "box.mesh.internal.";
  n.os = "linux";
  n.online = true;
  n.addrs = {"100.64.0.1", "fd00::1"};
  n.key = *keyOfBytes(kKey);
  n.keyHex = kKeyHex;
  n.endpoints = {"192.0.2.1:4000"};
  return n;
}

TEST(ClientMessages, RenderAsTheServerParsesThem) {
  // The two hellos differ in their last given value: the first leaves deltas unset, the second
  // sets it, so the loop sees the key both absent and present. A new message type needs its own
  // row here, or a round trip of its own as RulesAppliedMsg has further down.
  const ClientMsg messages[] = {
      HelloMsg{kKey, "box", "linux", "join", {"192.0.2.1:1", "[::1]:2"}},
      AuthMsg{std::string(64, 'x')},
      PingMsg{},
      PongMsg{},
      EndpointsMsg{{"10.0.0.1:9"}},
      PunchRequestMsg{kKey},
      RelayHelloMsg{kKey},
      RelayAuthMsg{std::string(64, 'y')},
      HelloMsg{kKey, "box", "linux", "", {}, true},
      PeersRequestMsg{},
      LeaveMsg{},
      RotateMsg{kKey, std::string(64, 'o'), std::string(64, 'n')},
  };
  for (const ClientMsg& m : messages) {
    std::string line = renderClientMessage(m);
    ASSERT_TRUE(line.ends_with("\n"));
    // The parser is given the line without its newline. The view points into the rendered string,
    // which therefore has to outlive the call.
    auto back = parseClientMessage(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back) << line << back.error().message;
    // The index tells which alternative of the variant was read. It separates messages of like
    // content: an AuthMsg read back as a RelayAuthMsg would fail here though both carry a 64-byte
    // signature.
    EXPECT_EQ(back->index(), m.index()) << line;
    if (const auto* h = std::get_if<HelloMsg>(&m)) {
      EXPECT_EQ(std::get<HelloMsg>(*back).deltas, h->deltas) << line;
      EXPECT_EQ(line.find("deltas") != std::string::npos, h->deltas) << line;  // old lines stay
    }
  }
  // Whole texts are compared, so key order counts: these lines write their keys alphabetically,
  // which puts "peer" before "type".
  EXPECT_EQ(renderClientMessage(PunchRequestMsg{kKey}),
            "{\"peer\":\"" + kKeyHex + "\",\"type\":\"punch\"}\n");
  EXPECT_EQ(renderClientMessage(LeaveMsg{}), "{\"type\":\"leave\"}\n");
  // RotateMsg takes the old signature before the new one, but the line writes sigNew first. The
  // different fill bytes expose a swap: 64 bytes of 0x11 become 128 digits '1' under sigOld, and
  // 0x22 becomes the '2's under sigNew.
  EXPECT_EQ(renderClientMessage(RotateMsg{kKey, std::string(64, '\x11'), std::string(64, '\x22')}),
            "{\"newKey\":\"" + kKeyHex + "\",\"sigNew\":\"" + std::string(128, '2') +
                "\",\"sigOld\":\"" + std::string(128, '1') + "\",\"type\":\"rotate\"}\n");
  // The text has one line for the heading and one for each argument in the order given, with no
  // newline at the end. Whoever signs and whoever checks must build it byte for byte alike.
  EXPECT_EQ(rotateText("aa", "bb"), "vesk-mesh rotate\naa\nbb");
}

TEST(ClientMessages, RotateCarriesTheNewKeyAndBothSignatures) {
  const std::string sigOld(64, '\x01'), sigNew(64, '\x02');
  std::string line = renderClientMessage(RotateMsg{kKey, sigOld, sigNew});
  auto back = parseClientMessage(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back) << back.error().message;
  const auto& r = std::get<RotateMsg>(*back);
  EXPECT_EQ(r.newKey, kKey);
  EXPECT_EQ(r.sigOld, sigOld);
  EXPECT_EQ(r.sigNew, sigNew);
}

// The parser stops at the first fault it meets, so a row's message also fixes the order of checks.
// The rotate row with newKey "00" lacks both signatures too, yet the key is named; "00" is valid
// hex but decodes to one byte, not 32. A relay-hello demands version 2, while the hello rows pass
// with version 1 and fail on a later field. Type "welcome" belongs to the server's lines, so this
// parser does not know it.
TEST(ClientMessages, MalformedLinesNameTheirFault) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"{\"type\":\"punch\"}", "missing \"peer\""},
      {"{\"type\":\"punch\",\"peer\":\"00\"}", "\"peer\" must be hex of 32 bytes"},
      {"{\"type\":\"relay-hello\",\"version\":1,\"nodeKey\":\"" + kKeyHex + "\"}",
       "\"version\" must be 2"},
      {"{\"type\":\"relay-auth\",\"sig\":7}", "\"sig\" must be a string"},
      {"{\"type\":\"hello\",\"version\":1,\"nodeKey\":\"" + kKeyHex + "\",\"endpoints\":[\"" +
           "1.2.3.4:0\"]}",
       "\"endpoints\" must hold IP:PORT texts"},
      {"{\"type\":\"hello\",\"version\":1,\"nodeKey\":\"" + kKeyHex + "\",\"deltas\":1}",
       "\"deltas\" must be true or false"},
      {"[]", "not a JSON object"},
      {"{\"type\":\"welcome\"}", "unknown message type"},
      {"{\"type\":\"rotate\",\"newKey\":\"00\"}", "\"newKey\" must be hex of 32 bytes"},
      {"{\"type\":\"rotate\",\"newKey\":\"" + kKeyHex + "\",\"sigOld\":\"00\"}",
       "\"sigOld\" must be hex of 64 bytes"},
      {"{\"type\":\"rotate\",\"newKey\":\"" + kKeyHex + "\",\"sigOld\":\"" + std::string(128, '0') +
           "\"}",
       "missing \"sigNew\""},
  };
  for (const Case& c : cases) {
    auto m = parseClientMessage(c.line);
    ASSERT_FALSE(m) << c.line;
    EXPECT_EQ(m.error().message, c.error) << c.line;
  }
}

TEST(ServerMessages, PeersAndWelcomeRoundTripWithAddressesInOrder) {
  NodeInfo n = sampleNode();
  // The order is reversed on purpose, so that the expected list below can only come from the
  // parser's own sorting.
  n.addrs = {"fd00::1", "100.64.0.1"};  // the parser puts IPv4 first
  // The same node is sent twice and both copies must come back: the parser does not merge
  // duplicates. The line goes in with its newline still on, which the parser also accepts.
  auto peers = parseServerMessage(renderPeers({n, n}));
  ASSERT_TRUE(peers) << peers.error().message;
  const auto& list = std::get<PeersMsg>(*peers).peers;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].addrs, (std::vector<std::string>{"100.64.0.1", "fd00::1"}));
  EXPECT_EQ(list[1].keyHex, kKeyHex);
  EXPECT_EQ(list[1].endpoints, n.endpoints);

  auto w = parseServerMessage(renderWelcome(sampleNode(), "mesh.internal", "relay1"));
  ASSERT_TRUE(w);
  EXPECT_EQ(std::get<WelcomeMsg>(*w).relayName, "relay1");
  EXPECT_EQ(std::get<WelcomeMsg>(*w).self.dnsName, "box.mesh.internal.");
  EXPECT_EQ(std::get<WelcomeMsg>(*w).keyExpires, 0);  // none told: never
  // The expiry is an optional last argument. Once given, it must appear in the line as a plain
  // number and read back as the same value.
  std::string withExpiry = renderWelcome(sampleNode(), "mesh.internal", "relay1", 1'800'000'000);
  EXPECT_NE(withExpiry.find("\"keyExpires\":1800000000"), std::string::npos) << withExpiry;
  auto e = parseServerMessage(withExpiry);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(std::get<WelcomeMsg>(*e).keyExpires, 1'800'000'000);
  std::string bad = withExpiry;
  // Swaps the ten digits for a quoted word, which leaves valid JSON with a string where a number
  // belongs. The fault is thus in the field's type and not in the syntax.
  bad.replace(bad.find("1800000000"), 10, "\"soon\"");
  auto refused = parseServerMessage(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "\"keyExpires\" must be a whole number above 0");
}

// Each row pairs a rendered line with the alternative and the number it must read back as. A
// missing number and number 0 are different things: renderPeers without a number gives nullopt,
// while a tail made with 0 gives 0.
TEST(ServerMessages, DeltasAndNumberedListsRoundTrip) {
  const NodeInfo n = sampleNode();
  const std::string nodeText = renderNode(n);
  struct Case {
    std::string line;
    std::size_t kind;  // the ServerMsg alternative
    std::optional<std::uint64_t> seq;
  };
  // The third row joins head, node text and tail by hand, which shows that a list can be put
  // together from node texts rendered earlier. The quote inside the id of the last row must be
  // escaped, or the line would not be valid JSON. Kinds are taken from a sample message, so the
  // rows survive a reordering of the variant.
  const Case cases[] = {
      {renderPeers({n}, 7), ServerMsg(PeersMsg{}).index(), 7},
      {renderPeers({n}), ServerMsg(PeersMsg{}).index(), std::nullopt},
      {std::string(peersHead()) + nodeText + peersTail(0), ServerMsg(PeersMsg{}).index(), 0},
      {renderPeerChanged(8, nodeText), ServerMsg(PeerMsg{}).index(), 8},
      {renderPeerGone(9, "n\"1"), ServerMsg(PeerGoneMsg{}).index(), 9},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.line.ends_with("\n"));
    auto m = parseServerMessage(std::string_view(c.line).substr(0, c.line.size() - 1));
    ASSERT_TRUE(m) << c.line << m.error().message;
    // This has to stop the test on a mismatch, since the last branch below takes a PeerGoneMsg
    // without asking.
    ASSERT_EQ(m->index(), c.kind) << c.line;
    if (auto* p = std::get_if<PeersMsg>(&*m)) {
      EXPECT_EQ(p->seq, c.seq) << c.line;
      ASSERT_EQ(p->peers.size(), 1u);
      // Comparing rendered text covers each field that renderNode writes, in one step.
      EXPECT_EQ(renderNode(p->peers[0]), nodeText);
    } else if (auto* d = std::get_if<PeerMsg>(&*m)) {
      EXPECT_EQ(d->seq, c.seq);
      EXPECT_EQ(renderNode(d->node), nodeText);
    } else {
      EXPECT_EQ(std::get<PeerGoneMsg>(*m).seq, c.seq);
      EXPECT_EQ(std::get<PeerGoneMsg>(*m).id, "n\"1");
    }
  }
}

TEST(ServerMessages, RenderExactLines) {
  EXPECT_EQ(renderPunch(PunchMsg{*keyOfBytes(kKey), {"192.0.2.1:4000", "[2001:db8::1]:4000"}}),
            "{\"endpoints\":[\"192.0.2.1:4000\",\"[2001:db8::1]:4000\"],\"peer\":\"" + kKeyHex +
                "\",\"type\":\"punch\"}\n");
  // A node renders as a bare object with no type and no newline, because it is embedded in the
  // peers and peer lines. With no tags set, the "tags" key is left out altogether.
  EXPECT_EQ(renderNode(sampleNode()),
            "{\"addrs\":[\"100.64.0.1\",\"fd00::1\"],\"dnsName\":\"box.mesh.internal.\","
            "\"endpoints\":[\"192.0.2.1:4000\"],\"id\":\"n1\",\"name\":\"box\",\"nodeKey\":\"" +
                kKeyHex + "\",\"online\":true,\"os\":\"linux\"}");
  EXPECT_EQ(renderError("no"), "{\"message\":\"no\",\"type\":\"error\"}\n");
  EXPECT_EQ(renderRotated(1'800'000'000), "{\"keyExpires\":1800000000,\"type\":\"rotated\"}\n");
  auto rotated = parseServerMessage("{\"keyExpires\":1800000000,\"type\":\"rotated\"}");
  ASSERT_TRUE(rotated);
  EXPECT_EQ(std::get<RotatedMsg>(*rotated).keyExpires, 1'800'000'000);
  const std::string warning = renderWarning("key-in-use", "elsewhere");
  EXPECT_EQ(warning, "{\"code\":\"key-in-use\",\"message\":\"elsewhere\",\"type\":\"warning\"}\n");
  auto parsed = parseServerMessage(std::string_view(warning).substr(0, warning.size() - 1));
  ASSERT_TRUE(parsed);
  auto* w = std::get_if<WarningMsg>(&*parsed);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->code, "key-in-use");
  EXPECT_EQ(w->message, "elsewhere");
}

TEST(ServerMessages, TagsAndRulesRoundTrip) {
  NodeInfo n = sampleNode();
  n.tags = {"runner", "ci"};
  const std::string nodeText = renderNode(n);
  // Tags keep the order they were given in, here "runner" before "ci", and are not sorted.
  EXPECT_TRUE(nodeText.ends_with(",\"os\":\"linux\",\"tags\":[\"runner\",\"ci\"]}")) << nodeText;
  auto peer = parseServerMessage(renderPeerChanged(3, nodeText));
  ASSERT_TRUE(peer) << peer.error().message;
  EXPECT_EQ(std::get<PeerMsg>(*peer).node.tags, n.tags);

  auto rule = parseAccessRule(R"({"from":["tag:laptop"],"to":["tag:runner:22"]})");
  ASSERT_TRUE(rule);
  const std::string ruleText = renderAccessRule(*rule);
  struct Case {
    std::string line;
    std::uint64_t version;
    std::size_t rules;
    std::optional<std::uint64_t> seq;
  };
  // Version 0 and an empty list are different states. Version 5 with no rules must still write an
  // empty "rules" array, because the parser refuses a nonzero version without one, whereas version
  // 0 must leave the key out. Two equal rules stay two.
  const Case cases[] = {
      {renderRules(4, std::vector<std::string>{ruleText, ruleText}), 4, 2, std::nullopt},
      {renderRules(5, std::vector<std::string>{}, 9), 5, 0, 9},          // allows nothing
      {renderRules(0, std::vector<std::string>{}), 0, 0, std::nullopt},  // no policy
      {renderRules(RulesMsg{6, {*rule}, 2}), 6, 1, 2},
  };
  for (const Case& c : cases) {
    auto m = parseServerMessage(std::string_view(c.line).substr(0, c.line.size() - 1));
    ASSERT_TRUE(m) << c.line << m.error().message;
    const auto& r = std::get<RulesMsg>(*m);
    EXPECT_EQ(r.version, c.version) << c.line;
    EXPECT_EQ(r.rules.size(), c.rules) << c.line;
    EXPECT_EQ(r.seq, c.seq) << c.line;
    // The rows without rules give an empty vector, which has no first element to compare.
    if (c.rules > 0) {
      EXPECT_EQ(r.rules[0], *rule);
    }
  }
  // Unlike the alphabetical lines above, this one starts with its type, then "seq" if there is
  // one, then the version and the rules.
  EXPECT_EQ(renderRules(7, std::vector<std::string>{ruleText}, 12),
            "{\"type\":\"rules\",\"seq\":12,\"version\":7,\"rules\":[{\"from\":[\"tag:laptop\"],"
            "\"to\":[\"tag:runner:22\"]}]}\n");
  EXPECT_EQ(renderRules(0, std::vector<std::string>{}), "{\"type\":\"rules\",\"version\":0}\n");

  const std::string applied = renderClientMessage(RulesAppliedMsg{7});
  EXPECT_EQ(applied, "{\"type\":\"rules-applied\",\"version\":7}\n");
  auto back = parseClientMessage(std::string_view(applied).substr(0, applied.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<RulesAppliedMsg>(*back).version, 7u);
}

TEST(ServerMessages, MalformedLinesNameTheirFaultAndLaterTypesPass) {
  struct Case {
    std::string line;
    std::string error;  // empty: parses
  };
  // The object is left open so that a row can add more fields. Each row using it must supply the
  // closing brace itself.
  const std::string node = "{\"nodeKey\":\"" + kKeyHex + "\"";
  // The highest 64-bit value, 18446744073709551615, is refused as a "seq" although it would fit
  // the type. A peers line may go without "seq", but peer and peer-gone may not, and peer checks
  // it before the node. Rules are counted from 1 in messages. The last two rows parse: a type
  // unknown to the client passes, where the server's parser refuses one, and a peers line may omit
  // its list.
  const Case cases[] = {
      {"{\"type\":\"peers\",\"peers\":[" + node + ",\"addrs\":[\"host\"]}]}",
       "node record: \"addrs\" must hold IP addresses"},
      {"{\"type\":\"peers\",\"peers\":[{\"nodeKey\":\"zz\"}]}",
       "node record: \"nodeKey\" must be hex of 32 bytes"},
      {"{\"type\":\"peers\",\"peers\":[" + node + ",\"online\":1}]}",
       "node record: \"online\" must be true or false"},
      {"{\"type\":\"peers\",\"peers\":{}}", "\"peers\" must be an array"},
      {"{\"type\":\"welcome\"}", "missing \"self\""},
      {"{\"type\":\"challenge\",\"nonce\":\"12\"}", "\"nonce\" must be hex of 32 bytes"},
      {"{\"type\":\"punch\",\"peer\":\"" + kKeyHex + "\",\"endpoints\":[\"x\"]}",
       "\"endpoints\" must hold IP:PORT texts"},
      {"{\"type\":\"error\",\"message\":[]}", "\"message\" must be a string"},
      {"{\"type\":\"warning\",\"code\":1}", "\"code\" must be a string"},
      {"{\"type\":\"peers\",\"seq\":-1}", "\"seq\" must be a whole number"},
      {"{\"type\":\"peer\",\"node\":{}}", "missing \"seq\""},
      {"{\"type\":\"peer\",\"seq\":\"3\",\"node\":{}}", "\"seq\" must be a whole number"},
      {"{\"type\":\"peer\",\"seq\":1.5}", "\"seq\" must be a whole number"},
      {"{\"type\":\"peer\",\"seq\":3}", "missing \"node\""},
      {"{\"type\":\"peer\",\"seq\":3,\"node\":" + node + ",\"online\":1}}",
       "node record: \"online\" must be true or false"},
      {"{\"type\":\"peer-gone\",\"seq\":3}", "missing \"id\""},
      {"{\"type\":\"peer-gone\",\"seq\":18446744073709551615,\"id\":\"x\"}",
       "\"seq\" must be a whole number"},
      {"{\"type\":\"peer\",\"seq\":3,\"node\":" + node + ",\"tags\":[\"Runner\"]}}",
       "node record: \"tags\" must hold valid tags"},
      {"{\"type\":\"peer\",\"seq\":3,\"node\":" + node + ",\"tags\":\"runner\"}}",
       "node record: \"tags\" must be an array of at most 16 tags"},
      {"{\"type\":\"rules\",\"version\":-1}", "\"version\" must be a whole number"},
      {"{\"type\":\"rules\",\"version\":2}", "missing \"rules\""},
      {"{\"type\":\"rules\",\"version\":0,\"rules\":[]}",
       "version 0 (no policy) carries no \"rules\""},
      {"{\"type\":\"rules\",\"version\":2,\"rules\":[{\"from\":[\"*\"],\"to\":[\"tag:x:0\"]}]}",
       "rule 1: \"tag:x:0\": port 0 is out of range (1 to 65535)"},
      {"{\"type\":\"rules\",\"version\":2,\"rules\":[{\"from\":[\"*\"]}]}",
       "rule 1: the rule has no \"to\""},
      {"{\"type\":\"rotated\"}", "\"keyExpires\" must be a whole number, 0 or above"},
      {"{\"type\":\"rotated\",\"keyExpires\":-5}",
       "\"keyExpires\" must be a whole number, 0 or above"},
      {"{\"type\":\"later-kind\"}", ""},
      {"{\"type\":\"peers\"}", ""},
  };
  for (const Case& c : cases) {
    auto m = parseServerMessage(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.line;
    } else {
      ASSERT_FALSE(m) << c.line;
      EXPECT_EQ(m.error().message, c.error) << c.line;
    }
  }
}

}  // namespace
}  // namespace meshproto
