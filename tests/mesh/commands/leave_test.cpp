// Ephemeral nodes leaving: a runner stopped with SIGTERM says that it leaves
// and is off the network at once; one that is killed is removed after the
// ephemeral expiry, counted from when it went offline even when the control
// server was restarted in between. Real server, real `up` processes.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Background;
using testing::runProgram;

// Polls until the condition holds or the time is up; true when it held.
bool within(Clock::duration limit, const std::function<bool()>& holds) {
  const auto until = Clock::now() + limit;
  while (!holds()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(30ms);
  }
  return true;
}

struct Lab {
  testing::TempDir dir{"leave"};
  int port = testing::freePort();
  std::string control = "http://127.0.0.1:" + std::to_string(port);
  std::string ctl = dir.path + "/ctl";
  std::unique_ptr<Background> server;
  int serverRuns = 0;

  void startServer() {
    server = std::make_unique<Background>(
        std::vector<std::string>{testing::controlBin(), "serve", "--listen",
                                 "127.0.0.1:" + std::to_string(port), "--state", ctl,
                                 "--allow-loopback-endpoints", "--ephemeral-expiry", "3s"},
        dir.path + "/ctl" + std::to_string(serverRuns++) + ".log");
    ASSERT_TRUE(server->waitForLog("listening")) << server->log();
  }

  std::unique_ptr<Background> up(const std::string& name, const std::string& key) {
    return std::make_unique<Background>(
        std::vector<std::string>{testing::meshBin(), "up", "--control", control, "--name", name,
                                 "--authkey", key, "--state", dir.path + "/" + name},
        dir.path + "/" + name + ".log");
  }

  // The nodes as `nodes --json` lists them, by name: whether each is online.
  std::map<std::string, bool> nodes() const {
    auto r = runProgram({testing::controlBin(), "nodes", "--state", ctl, "--json"});
    std::map<std::string, bool> out;
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (!doc.is_array()) return out;
    for (const auto& n : doc) out[n["name"]] = n["online"];
    return out;
  }

  // The names of the peers in a node's status.
  std::vector<std::string> peersOf(const std::string& name) const {
    auto r = runProgram(
        {testing::meshBin(), "status", "--socket", dir.path + "/" + name + "/mesh.sock"});
    std::vector<std::string> out;
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (!doc.is_object() || !doc["peers"].is_array()) return out;
    for (const auto& p : doc["peers"]) out.push_back(p["name"]);
    return out;
  }
};

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(EphemeralLeave, StoppedLeavesAtOnceAndKilledGoesAfterTheExpiryAcrossARestart) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(lab.startServer());
  std::string runnerKey = runProgram({testing::controlBin(), "authkey", "--state", lab.ctl,
                                      "--reusable", "--ephemeral"})
                              .out;
  while (!runnerKey.empty() && runnerKey.back() == '\n') runnerKey.pop_back();
  auto watch = lab.up("watch", testing::newAuthKey(lab.ctl));
  auto stopped = lab.up("stopped", runnerKey);
  auto killed = lab.up("killed", runnerKey);
  for (auto* n : {watch.get(), stopped.get(), killed.get()}) {
    ASSERT_TRUE(n->waitForLog("on the network as")) << n->log();
  }
  ASSERT_TRUE(within(30s, [&] {
    auto peers = lab.peersOf("watch");
    return holds(peers, "stopped") && holds(peers, "killed");
  })) << watch->log();

  // A clean stop: gone from the server's list and the peer's status at once.
  stopped->signal(SIGTERM);
  EXPECT_EQ(stopped->wait(), 0) << stopped->log();
  EXPECT_TRUE(within(2s, [&] { return !lab.nodes().contains("stopped"); })) << lab.server->log();
  EXPECT_TRUE(within(2s, [&] { return !holds(lab.peersOf("watch"), "stopped"); })) << watch->log();
  EXPECT_NE(lab.server->log().find("ephemeral node stopped ("), std::string::npos)
      << lab.server->log();

  // Killed: offline, but kept for the expiry.
  killed->signal(SIGKILL);
  (void)killed->wait();
  ASSERT_TRUE(within(30s, [&] {
    auto n = lab.nodes();
    return n.contains("killed") && !n["killed"];
  })) << lab.server->log();
  const auto offline = Clock::now();
  EXPECT_TRUE(lab.nodes().contains("killed"));
  // The server is down until the expiry has passed: back, it removes the node
  // at once rather than giving it the whole expiry again.
  lab.server->signal(SIGTERM);
  ASSERT_EQ(lab.server->wait(), 0) << lab.server->log();
  std::this_thread::sleep_until(offline + 3s);
  ASSERT_NO_FATAL_FAILURE(lab.startServer());
  EXPECT_TRUE(within(2s, [&] { return !lab.nodes().contains("killed"); })) << lab.server->log();
  EXPECT_TRUE(lab.nodes().contains("watch"));
}

}  // namespace
}  // namespace mesh
