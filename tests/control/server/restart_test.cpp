// The server's state outlives the server.
#include <gtest/gtest.h>
#include <signal.h>

#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

// One node joins with a key and the other by approval, so both kinds of membership are compared
// with their welcome from before the kill.
TEST(Restart, AssignmentsAndApprovalsSurviveAKilledServer) {
  TestServer server;
  server.start({"--domain", "corp.example", "--relay-name", "relay-one"});
  TestNode a(server.port());
  json first = a.login("alpha", server.authkey());
  ASSERT_EQ(first["type"], "welcome");
  TestNode b(server.port());
  json pending = b.login("beta", "");
  ASSERT_EQ(pending["type"], "pending");
  // The approval is answered on the connection b still has open, so its welcome comes without a
  // second login.
  ASSERT_EQ(server.command("approve", {pending["id"]}).status, 0);
  auto bw = b.conn->recvType("welcome");
  ASSERT_TRUE(bw);
  // Killed outright: whatever was acknowledged is on disk.
  EXPECT_EQ(server.stop(SIGKILL), -1);

  server.start({"--domain", "corp.example", "--relay-name", "relay-one"});
  for (auto [node, before] : {std::pair{&a, first}, std::pair{&b, *bw}}) {
    node->reconnect(server.port());
    // The changed name must not alter the assignment: self has to equal the one saved before the
    // kill.
    json again = node->login("a new name", "");  // known key: no join key needed
    ASSERT_EQ(again["type"], "welcome") << again.dump();
    EXPECT_EQ(again["self"], before["self"]);
    EXPECT_EQ(again["domain"], "corp.example");
    EXPECT_EQ(again["relayName"], "relay-one");
  }
  auto peers = a.conn->recvType("peers");
  ASSERT_TRUE(peers);
  // An orderly stop gives status 0, where the kill gave -1, and logs a last line.
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.log().find("stopped"), std::string::npos);
}

}  // namespace
}  // namespace controltest
