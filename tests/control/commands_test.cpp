// The command line of vesk-mesh-control.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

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

TEST(Commands, EveryCommandAnswersHelpWithItsUsage) {
  for (const char* cmd :
       {"serve", "authkey", "keys", "revoke", "nodes", "approve", "remove", "version"}) {
    for (const char* flag : {"-h", "--help"}) {
      CommandResult r = runControl({cmd, flag});
      EXPECT_EQ(r.status, 0) << cmd << " " << flag << ": " << r.err;
      EXPECT_TRUE(r.out.starts_with(std::string("usage: vesk-mesh-control ") + cmd)) << r.out;
    }
  }
}

TEST(Commands, UnknownOptionsAreNamedAsUnknown) {
  const std::vector<std::vector<std::string>> cases = {
      {"nodes", "--state", "/tmp/x", "--colour"},
      {"authkey", "--colour", "--state", "/tmp/x"},
      {"serve", "--listen", "127.0.0.1:0", "--colour"},
  };
  for (const auto& args : cases) {
    CommandResult r = runControl(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("vesk-mesh-control: unknown option --colour\n")) << r.err;
  }
}

TEST(Commands, OnlyServeMakesANetwork) {
  TestServer server;  // not started: its state folder does not exist
  const std::vector<std::vector<std::string>> cases = {
      {"nodes"},
      {"authkey"},
      {"authkey", "--reusable"},
      {"keys"},
      {"approve", "0123456789ab"},
      {"remove", "0123456789ab"},
      {"revoke", "0123456789ab"},
  };
  const std::string dir = server.stateDir();
  for (const auto& c : cases) {
    CommandResult r = server.command(c[0], std::vector<std::string>(c.begin() + 1, c.end()));
    EXPECT_EQ(r.status, 1) << c[0];
    EXPECT_EQ(r.err, "vesk-mesh-control: no network in " + dir +
                         " (no control.db there); vesk-mesh-control serve --listen HOST:PORT "
                         "--state " +
                         dir + " makes one\n")
        << c[0];
    EXPECT_FALSE(std::filesystem::exists(dir)) << c[0];
  }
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
