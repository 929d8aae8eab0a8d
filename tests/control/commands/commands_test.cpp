// The command line of vesk-mesh-control.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "fresh_store.h"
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

// The address options of serve read their ports as numbers from 1 to 65535
// (the listeners also 0, any free port) before anything is opened; nothing
// wraps round to another port. The state folder cannot be made, so that a
// port taken would end the server at once instead of leaving it running.
TEST(Commands, ServeRefusesPortsOutOfRangeNamingTheOption) {
  const std::string dir = "/dev/null/state";
  const std::string any = " is not a number from 0 (any free port) to 65535";
  const std::string one = " is not a number from 1 to 65535";
  struct Case {
    std::string option, port, range;
  };
  std::vector<Case> cases = {{"--relay-address", "0", one}};
  for (const char* p : {"65536", "99999", "-1", "+80", "80x", "https", "4294967376"}) {
    cases.push_back({"--listen", p, any});
    cases.push_back({"--relay-address", p, one});
    cases.push_back({"--metrics", p, any});
  }
  for (const Case& c : cases) {
    std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0", "--state", dir};
    const std::string address = "127.0.0.1:" + c.port;
    if (c.option == "--listen") {
      args[2] = address;
    } else {
      args.insert(args.end(), {c.option, address});
    }
    CommandResult r = runControl(args);
    EXPECT_EQ(r.status, 2) << c.option << " " << c.port;
    EXPECT_TRUE(r.err.starts_with("vesk-mesh-control: " + c.option + " " + address + ": port \"" +
                                  c.port + "\"" + c.range + "\nusage: vesk-mesh-control serve "))
        << r.err;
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

// The short commands run as the unprivileged user "nobody" on a network of
// root's: its folder, or the database's own mode, keeps them out, and that is
// what they say; a folder without a network still says so.
TEST(Commands, ANetworkThisUserMayNotReadIsNamedAsSuchNotAsMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the commands as another user";
  namespace fs = std::filesystem;
  TestServer server;
  server.start();
  const std::string dir = server.stateDir();
  const std::string db = dir + "/control.db";
  const fs::path parent = fs::path(dir).parent_path();
  const std::string denied = "vesk-mesh-control: database " + db +
                             ": permission denied: this user may not read and write it; run as "
                             "the user of vesk-mesh-control serve (or root)\n";
  struct Case {
    const char* what;
    fs::perms parent, folder, file;
  };
  const Case cases[] = {
      {"a folder on the way that only root may enter", fs::perms(0700), fs::perms(0700),
       fs::perms(0600)},
      {"a database that only root may read", fs::perms(0711), fs::perms(0755), fs::perms(0600)},
      {"a database that only root may write", fs::perms(0711), fs::perms(0755), fs::perms(0644)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::permissions(parent, c.parent);
    fs::permissions(dir, c.folder);
    fs::permissions(db, c.file);
    for (const char* cmd : {"nodes", "keys", "authkey"}) {
      CommandResult r = runControlAs(65534, 65534, {cmd, "--state", dir});
      EXPECT_EQ(r.status, 1) << cmd;
      EXPECT_EQ(r.out, "") << cmd;
      EXPECT_EQ(r.err, denied) << cmd;
    }
  }
  const std::string none = parent.string() + "/none";
  CommandResult missing = runControlAs(65534, 65534, {"nodes", "--state", none});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "vesk-mesh-control: no network in " + none +
                             " (no control.db there); vesk-mesh-control serve --listen HOST:PORT "
                             "--state " +
                             none + " makes one\n");
  fs::permissions(parent, fs::perms(0700));
  fs::permissions(dir, fs::perms(0700));
  fs::permissions(db, fs::perms(0600));
  EXPECT_EQ(server.command("nodes").status, 0);  // the owner still may
  EXPECT_EQ(server.stop(), 0);
}

// The short commands on a PostgreSQL network (made by opening it, as serve
// does): the URL from --store or the environment, the option first.
TEST(Commands, ShortCommandsTakeTheStoreFromTheOptionOrTheEnvironment) {
  auto fresh = makeFreshStore(StoreKind::Postgres);
  ASSERT_TRUE(fresh && fresh->open());
  const std::string url = fresh->location().url;
  CommandResult made = runControl({"authkey", "--store", url, "--reusable"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(made.out.starts_with("vmk-")) << made.out;
  struct Case {
    const char* what;
    const char* env;  // VESK_CONTROL_STORE; null: unset
    std::vector<std::string> args;
    int status;
    const char* says;  // in stdout for status 0, else in stderr
  };
  const std::string badUrl = "mysql://u:hunter22@127.0.0.1/x";
  const Case cases[] = {
      {"the environment", url.c_str(), {"keys"}, 0, "reusable"},
      {"the option wins", badUrl.c_str(), {"keys", "--store", url}, 0, "reusable"},
      {"another kind of URL", nullptr, {"nodes", "--store", badUrl}, 2, "postgres://"},
      {"a bad URL in the environment", badUrl.c_str(), {"nodes"}, 2, "postgres://"},
      {"no network made there", nullptr, {"nodes", "--store", url + "_none"}, 1, "cannot connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.env != nullptr) {
      ::setenv("VESK_CONTROL_STORE", c.env, 1);
    } else {
      ::unsetenv("VESK_CONTROL_STORE");
    }
    CommandResult r = runControl(c.args);
    ::unsetenv("VESK_CONTROL_STORE");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find("hunter22"), std::string::npos) << r.err;
  }
}

TEST(Commands, ServeKeepsTheNetworkInTheStoreOfTheEnvironment) {
  auto fresh = makeFreshStore(StoreKind::Postgres);
  ASSERT_TRUE(fresh);
  const std::string url = fresh->location().url;
  TestServer server;
  server.start({}, {"VESK_CONTROL_STORE=" + url});
  CommandResult key = runControl({"authkey", "--store", url});
  ASSERT_EQ(key.status, 0) << key.err;
  TestNode n(server.port());
  std::string joinKey = key.out.substr(0, key.out.find('\n'));
  ASSERT_EQ(n.login("pg-node", joinKey)["type"], "welcome");
  CommandResult listed = runControl({"nodes", "--store", url});
  EXPECT_NE(listed.out.find("pg-node"), std::string::npos) << listed.out;
  EXPECT_FALSE(std::filesystem::exists(server.stateDir() + "/control.db"));
  EXPECT_EQ(server.stop(), 0);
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
