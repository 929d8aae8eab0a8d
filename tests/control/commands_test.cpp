// The command line of vesk-mesh-control.
#include <gtest/gtest.h>
#include <signal.h>

#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

TEST(Commands, CommandLinesThatDoNotFitExitWith2) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"launch"},
      {"serve", "--state", "/tmp/x"},
      {"serve", "--listen", "127.0.0.1:0", "--state", "/tmp/x", "--tls-cert", "c"},
      {"serve", "--listen", "127.0.0.1:0", "--state", "/tmp/x", "--colour", "red"},
      {"authkey"},
      {"approve", "--state", "/tmp/x"},
      {"nodes", "--state"},
  };
  for (const auto& args : cases) {
    CommandResult r = runControl(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
  EXPECT_NE(runControl({"--help"}).out.find("remove  --state DIR ID"), std::string::npos);
}

TEST(Commands, UnknownIdsFailWithAMessage) {
  TestServer server;
  server.start();
  for (const char* cmd : {"approve", "remove"}) {
    CommandResult r = server.command(cmd, {"0123456789ab"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("0123456789ab"), std::string::npos) << r.err;
  }
}

TEST(Commands, ServeStopsCleanlyOnSigintWithNodesConnected) {
  TestServer server;
  server.start();
  TestNode n(server.port());
  ASSERT_EQ(n.login("n", server.authkey())["type"], "welcome");
  CommandResult listed = server.command("nodes");
  EXPECT_NE(listed.out.find(" yes     no"), std::string::npos) << listed.out;  // online, approved
  EXPECT_EQ(server.stop(SIGINT), 0);
  EXPECT_TRUE(n.conn->endsWithin());
  // A second server may take over the state folder afterwards.
  server.start();
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace controltest
