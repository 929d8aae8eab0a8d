// A network of 1000 real nodes (meshnet::Node objects of this process) on
// one control server and on two servers sharing one PostgreSQL: every node
// gets the whole peer list, every node is back online with all its peers
// within a minute of a restart of the servers, and a node dials another.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "node_fleet.h"
#include "pg_cluster.h"
#include "support.h"

namespace meshtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kNodes = 1000;
// Descriptors a node takes (control and relay connections, two UDP sockets,
// its loop's epoll and wake-ups), with room.
constexpr std::size_t kFilesPerNode = 12;
// Every node of the test logs in from 127.0.0.1: one source. The nodes share
// this process's cores with the server (3000 threads on 2 cores in CI), so a
// login may take longer than a real node's would.
const std::vector<std::string> kServeOptions = {"--max-unauthenticated", "4000", "--login-timeout",
                                                "60s"};

class Scale : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(raiseOpenFilesLimit(), kNodes * kFilesPerNode)
        << "the hard open-files limit is too low for " << kNodes << " nodes";
  }

  // Brings up the fleet and waits for every node to list every other.
  void join(std::string url, std::vector<std::string> addrs, std::string authKey) {
    FleetSetup setup;
    setup.dir = dir.sub("nodes");
    setup.controlURL = std::move(url);
    setup.controlAddrs = std::move(addrs);
    setup.authKey = std::move(authKey);
    setup.count = kNodes;
    fleet = std::make_unique<NodeFleet>(std::move(setup));
    std::string failed = fleet->up(16, 60s);
    ASSERT_EQ(failed, "");
    std::string lagging;
    ASSERT_TRUE(fleet->waitAllSeeAll(Clock::now() + 120s, &lagging)) << lagging;
    std::fprintf(stderr, "%zu nodes up: %zu threads, %.0f MiB resident\n", fleet->size(),
                 threadCount(), residentMiB());
  }

  // After the servers came back: every node online with all its peers
  // within a minute, and a stream from the last node to the first.
  void expectBackAndDialling(Clock::time_point restarted, const std::vector<std::string>& servers) {
    std::string lagging;
    ASSERT_TRUE(fleet->waitAllSeeAll(restarted + 60s, &lagging))
        << lagging << serverLinesOf(lagging.substr(0, lagging.find(' ')), servers);
    std::fprintf(stderr, "all back online %.1f s after the restart\n",
                 std::chrono::duration<double>(Clock::now() - restarted).count());
    auto first = fleet->node(0).status(meshnet::Limit::after(5s));
    ASSERT_TRUE(first && !first->self.addrs.empty());
    EchoService echo(fleet->node(0));
    auto c = fleet->node(kNodes - 1)
                 .dial(meshnet::Limit::after(20s), "tcp", first->self.addrs[0] + ":7");
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(writeAll(**c, "across a thousand nodes"));
    ASSERT_TRUE((*c)->closeWrite());
    EXPECT_EQ(readAll(**c), "across a thousand nodes");
  }

  // What the servers' logs (state folders under dir) say of one node.
  std::string serverLinesOf(const std::string& node, const std::vector<std::string>& servers) {
    std::string out;
    for (const auto& server : servers) {
      std::istringstream in(fileText(dir.sub(server) + "/control.log"));
      for (std::string line; std::getline(in, line);) {
        if (line.find("node " + node + " ") != std::string::npos ||
            line.find("node " + node + ":") != std::string::npos) {
          out += server + ": " + line + "\n";
        }
      }
    }
    return out;
  }

  void TearDown() override {
    if (fleet) fleet->close();
  }

  TempDir dir;
  std::unique_ptr<NodeFleet> fleet;
};

TEST_F(Scale, AThousandNodesOnOneServerGetTheWholeListAndComeBackAfterARestart) {
  ControlServer ctl(dir.sub("control"), kServeOptions);
  ASSERT_NO_FATAL_FAILURE(join(ctl.url(), {}, ctl.authKey({"--reusable"})));
  ctl.kill();
  ctl.start();
  ASSERT_NO_FATAL_FAILURE(expectBackAndDialling(Clock::now(), {"control"}));
}

TEST_F(Scale, AThousandNodesOverTwoServersOnPostgresGetTheWholeListAndComeBack) {
  vesktest::PgCluster* pg = vesktest::PgCluster::shared();
  ASSERT_TRUE(pg);
  std::string store = pg->freshDatabase();
  ASSERT_FALSE(store.empty());
  // serve and authkey take the store from here.
  ::setenv("VESK_CONTROL_STORE", store.c_str(), 1);
  ControlServer a(dir.sub("control-a"), kServeOptions);
  ControlServer b(dir.sub("control-b"), kServeOptions);
  ASSERT_NO_FATAL_FAILURE(join(
      a.url(), {"127.0.0.1:" + std::to_string(a.port()), "127.0.0.1:" + std::to_string(b.port())},
      a.authKey({"--reusable"})));
  // Each node started at one of the two at random: both serve hundreds.
  for (const char* server : {"control-a", "control-b"}) {
    const std::string log = fileText(dir.sub(server) + "/control.log");
    std::size_t online = 0;
    for (std::size_t at = 0; (at = log.find(") online\n", at)) != std::string::npos; ++at) ++online;
    EXPECT_GT(online, kNodes / 4) << server;
  }
  a.kill();
  b.kill();
  a.start();
  b.start();
  ASSERT_NO_FATAL_FAILURE(expectBackAndDialling(Clock::now(), {"control-a", "control-b"}));
  ::unsetenv("VESK_CONTROL_STORE");
}

}  // namespace
}  // namespace meshtest
