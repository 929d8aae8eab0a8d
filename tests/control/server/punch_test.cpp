// Punch requests reach the named peer with the requester's endpoints, a few
// a second at most, and only between online members.
#include <gtest/gtest.h>

#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

class Punch : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start();
    a = std::make_unique<TestNode>(server.port());
    b = std::make_unique<TestNode>(server.port());
    ASSERT_EQ(a->login("a", server.authkey(), {"10.0.0.1:41641"})["type"], "welcome");
    ASSERT_EQ(b->login("b", server.authkey())["type"], "welcome");
  }
  json punchTo(const TestNode& n) { return {{"type", "punch"}, {"peer", n.keyHex()}}; }

  TestServer server;
  std::unique_ptr<TestNode> a, b;
};

TEST_F(Punch, ReachesThePeerWithTheRequesterAndItsEndpoints) {
  a->conn->send(punchTo(*b));
  auto got = b->conn->recvType("punch");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            json({{"type", "punch"}, {"peer", a->keyHex()}, {"endpoints", {"10.0.0.1:41641"}}}));
}

TEST_F(Punch, RequestsForNonMembersOfflineNodesOrItselfAreDroppedQuietly) {
  TestKey stranger;
  TestNode offline(server.port());
  ASSERT_EQ(offline.login("c", server.authkey())["type"], "welcome");
  offline.conn.reset();
  a->conn->send({{"type", "punch"}, {"peer", stranger.publicHex()}});
  a->conn->send(punchTo(offline));
  a->conn->send(punchTo(*a));
  a->conn->send(punchTo(*b));
  // The first punch b gets is the one for it; a's connection lives on.
  auto got = b->conn->recvType("punch");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["peer"], a->keyHex());
  EXPECT_FALSE(a->conn->recvType("punch", 200ms));
  a->conn->send({{"type", "ping"}});
  EXPECT_TRUE(a->conn->recvType("pong"));
}

TEST_F(Punch, AFloodFromOneRequesterIsCutToAFewASecond) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) a->conn->send(punchTo(*b));
  a->conn->send({{"type", "ping"}});
  ASSERT_TRUE(a->conn->recvType("pong"));  // the server has read them all
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  int got = 0;
  while (b->conn->recvType("punch", 300ms)) ++got;
  EXPECT_GE(got, 4);
  EXPECT_LE(got, 4 + static_cast<int>(took.count() * 4) + 1);
}

}  // namespace
}  // namespace controltest
