// What `vesk-mesh up` tells its user in the standard log when its control
// server goes away and comes back, when it is removed, and when another
// computer runs with its identity: one line per change, never one per retry.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/process.h"
#include "support/services.h"

namespace mesh {
namespace {

using testing::Background;
using testing::meshBin;
using testing::runProgram;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A control server on a fixed loopback port that can be killed and started
// again on the same port and state; it passes on the nodes' loopback
// endpoints, so that their sessions take the direct path.
struct Control {
  explicit Control(testing::TempDir& d) : dir(d) {}
  testing::TempDir& dir;
  int port = testing::freePort();
  std::string state = dir.path + "/ctl";
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<Background> proc;
  int starts = 0;

  void start() {
    proc = std::make_unique<Background>(
        std::vector<std::string>{testing::controlBin(), "serve", "--listen",
                                 "127.0.0.1:" + std::to_string(port), "--state", state,
                                 "--allow-loopback-endpoints"},
        dir.path + "/ctl-" + std::to_string(++starts) + ".log");
    ASSERT_TRUE(proc->waitForLog("listening")) << proc->log();
  }
  std::string authKey() const { return testing::newAuthKey(state); }
  // The node's ID in the listing of nodes.
  std::string idOf(const std::string& name) {
    std::string list = runProgram({testing::controlBin(), "nodes", "--state", state}).out;
    auto at = list.find("  " + name + " ");
    if (at == std::string::npos) return "";
    auto begin = list.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return list.substr(begin, list.find(' ', begin) - begin);
  }
};

// `vesk-mesh up` with its state, socket and log named after `tag`.
std::unique_ptr<Background> up(testing::TempDir& dir, const Control& ctl, const std::string& tag,
                               const std::string& name, const std::string& key,
                               std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {
      meshBin(), "up",      "--control",          ctl.url,    "--name",
      name,      "--state", dir.path + "/" + tag, "--socket", dir.path + "/" + tag + ".sock"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Background>(argv, dir.path + "/" + tag + ".log",
                                      testing::EnvChanges{{"VESK_MESH_AUTHKEY", key}});
}

TEST(UpNotices, ControlServerLossAndReturnAreToldOnceAndDirectPathsKeepWorking) {
  testing::TempDir dir("notices");
  testing::Service answer(testing::Service::Kind::answer);
  Control ctl{dir};
  ctl.start();
  auto alpha = up(dir, ctl, "alpha", "alpha", ctl.authKey(),
                  {"--forward", "80=127.0.0.1:" + std::to_string(answer.port())});
  auto beta = up(dir, ctl, "beta", "beta", ctl.authKey());
  ASSERT_TRUE(alpha->waitForLog("network port 80")) << alpha->log();
  ASSERT_TRUE(beta->waitForLog("on the network as beta")) << beta->log();
  auto nc = [&](const std::string& text) {
    return runProgram({meshBin(), "nc", "--socket", dir.path + "/beta.sock", "alpha", "80"}, {},
                      text);
  };
  std::string got;
  for (int i = 0; i < 500 && got != "got hello"; ++i) {  // until beta's list has alpha
    got = nc("hello").out;
    if (got != "got hello") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(got, "got hello");

  ctl.proc->signal(SIGKILL);
  ctl.proc->wait();
  const std::string lost = " vesk-mesh: control connection lost (";
  ASSERT_TRUE(alpha->waitForLog(lost)) << alpha->log();
  ASSERT_TRUE(beta->waitForLog(lost)) << beta->log();
  EXPECT_EQ(nc("while away").out, "got while away");
  // Reconnection attempts go on meanwhile (after 0.25, 0.5, 1, 2 s).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ctl.start();
  const std::string back = " vesk-mesh: control connection back\n";
  ASSERT_TRUE(alpha->waitForLog(back)) << alpha->log();
  ASSERT_TRUE(beta->waitForLog(back)) << beta->log();
  for (auto* node : {alpha.get(), beta.get()}) {
    EXPECT_EQ(count(node->log(), lost), 1u) << node->log();
    EXPECT_EQ(count(node->log(), back), 1u) << node->log();
  }
  EXPECT_EQ(nc("after").out, "got after");

  std::string id = ctl.idOf("beta");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(runProgram({testing::controlBin(), "remove", "--state", ctl.state, id}).code, 0);
  const std::string removed = " vesk-mesh: this computer was removed from the network";
  ASSERT_TRUE(beta->waitForLog(removed)) << beta->log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(count(beta->log(), removed), 1u) << beta->log();
  EXPECT_EQ(count(beta->log(), lost), 1u) << beta->log();
}

TEST(UpNotices, TwoComputersWithOneIdentityAreToldOnceAndDoNotFight) {
  testing::TempDir dir("twins");
  Control ctl{dir};
  ctl.start();
  auto first = up(dir, ctl, "first", "build-7", ctl.authKey());
  ASSERT_TRUE(first->waitForLog("on the network as build-7")) << first->log();
  // A cloned image: the same key and what the node learned, in another folder.
  namespace fs = std::filesystem;
  fs::create_directories(dir.path + "/clone");
  for (const char* f : {"node.key", "node.json"}) {
    fs::copy_file(dir.path + "/first/" + f, dir.path + "/clone/" + f);
  }
  auto clone = up(dir, ctl, "clone", "build-7", "");
  ASSERT_TRUE(clone->waitForLog("on the network as build-7")) << clone->log();
  const std::string inUse = " vesk-mesh: this computer's identity is in use elsewhere: ";
  ASSERT_TRUE(first->waitForLog(inUse)) << first->log();
  // Without a wait of its own the replaced node would take the connection
  // back within 250 ms, and the clone after it, again and again.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(count(ctl.proc->log(), "replaced by a newer connection"), 1u) << ctl.proc->log();
  EXPECT_EQ(count(first->log(), inUse), 1u) << first->log();
  EXPECT_EQ(count(first->log(), "control connection lost"), 0u) << first->log();
}

}  // namespace
}  // namespace mesh
