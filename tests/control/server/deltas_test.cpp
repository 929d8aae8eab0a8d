// Peer-list deltas: a node that asks for them gets a full list first, then
// one small numbered message per change (its own record's too, so the
// numbers have no gaps); a node that does not ask gets full lists as ever.
#include <gtest/gtest.h>

#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

struct Line {
  json message;
  std::size_t bytes = 0;  // on the wire, with the newline
};

// The next message but pings (answered); a null message when none came.
Line next(TestNode& n) {
  for (;;) {
    auto line = n.conn->recvLine();
    if (!line) return {};
    json j = json::parse(*line);
    if (j.value("type", "") == "ping") {
      n.conn->send({{"type", "pong"}});
      continue;
    }
    return {j, line->size() + 1};
  }
}

// Reads deltas, each numbered one after the last, until one of `type` about
// the node `id`; a null message on anything but a delta.
Line deltaAbout(TestNode& n, std::uint64_t& seq, const std::string& type, const json& id) {
  for (;;) {
    Line l = next(n);
    const std::string got = l.message.is_object() ? l.message.value("type", "") : "";
    EXPECT_TRUE(got == "peer" || got == "peer-gone") << l.message.dump();
    if (got != "peer" && got != "peer-gone") return {};
    EXPECT_EQ(l.message["seq"], seq + 1) << l.message.dump();
    seq = l.message["seq"];
    if (got == type && (got == "peer" ? l.message["node"]["id"] : l.message["id"]) == id) return l;
  }
}

TEST(Deltas, JoinChangeAndRemovalArriveAsSmallNumberedDeltasWhileOldNodesGetFullLists) {
  TestServer server;
  server.start({"--endpoint-interval", "0s"});
  TestNode d(server.port());
  d.deltas = true;
  json dWelcome = d.login("d", server.authkey(), {"10.0.0.1:5000"});
  ASSERT_EQ(dWelcome["type"], "welcome");
  Line first = next(d);
  ASSERT_EQ(first.message["type"], "peers") << first.message.dump();
  ASSERT_TRUE(first.message["seq"].is_number_unsigned()) << first.message.dump();
  std::uint64_t seq = first.message["seq"];

  TestNode old(server.port());
  json welcome = old.login("old", server.authkey(), {"10.0.0.2:5000"});
  ASSERT_EQ(welcome["type"], "welcome");
  const json oldId = welcome["self"]["id"];
  Line oldFirst = next(old);
  ASSERT_EQ(oldFirst.message["type"], "peers");
  EXPECT_FALSE(oldFirst.message.contains("seq"));  // the lines old nodes always got

  // A join: the new node's record in about the bytes of the record.
  Line join = deltaAbout(d, seq, "peer", oldId);
  ASSERT_TRUE(join.message.is_object());
  EXPECT_EQ(join.message["node"], welcome["self"]);
  const std::size_t record = welcome["self"].dump().size();
  EXPECT_LE(join.bytes, record + 64) << join.message.dump();

  // The delta node's own change reaches the old node as a full list, and
  // the delta node as its own record.
  d.conn->send({{"type", "endpoints"}, {"endpoints", {"10.0.0.1:6000"}}});
  Line full = next(old);
  ASSERT_EQ(full.message["type"], "peers") << full.message.dump();
  EXPECT_EQ((*peerOf(full.message, d.keyHex()))["endpoints"], json({"10.0.0.1:6000"}));
  Line own = deltaAbout(d, seq, "peer", dWelcome["self"]["id"]);
  ASSERT_TRUE(own.message.is_object());
  EXPECT_EQ(own.message["node"]["endpoints"], json({"10.0.0.1:6000"}));

  // A change of another node.
  old.conn->send({{"type", "endpoints"}, {"endpoints", {"10.0.0.2:6000"}}});
  Line change = deltaAbout(d, seq, "peer", oldId);
  ASSERT_TRUE(change.message.is_object());
  EXPECT_EQ(change.message["node"]["endpoints"], json({"10.0.0.2:6000"}));
  EXPECT_LE(change.bytes, record + 64);

  // A removal: the id alone.
  ASSERT_EQ(server.command("remove", {oldId}).status, 0);
  Line gone = deltaAbout(d, seq, "peer-gone", oldId);
  ASSERT_TRUE(gone.message.is_object());
  EXPECT_LE(gone.bytes, 64 + oldId.get<std::string>().size()) << gone.message.dump();
}

}  // namespace
}  // namespace controltest
