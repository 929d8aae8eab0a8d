// A crash in the middle of a key rotation: a node killed at each step of it
// (the new key written as pending; the rotate sent; the server's answer
// read, before the new key is made current) logs in again as itself when it
// starts, and finishes the rotation. Real server, real `up` processes, each
// killed by a test-only switch at its step.
#include <gtest/gtest.h>
#include <cstdio>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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
using testing::Background;
using testing::runProgram;

std::string fileText(const std::string& path) {
  std::string out;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

TEST(KeyRotationCrash, ANodeKilledAtEachStepOfARotationLogsInAsItselfAndFinishesIt) {
  testing::TempDir dir("rotcrash");
  const int port = testing::freePort();
  const std::string control = "http://127.0.0.1:" + std::to_string(port);
  const std::string ctl = dir.path + "/ctl";
  // Keys live 9 s: a node rotates after 6 s and has 3 s left to come back
  // with its old key when the crash came before the server moved it.
  Background server(
      {testing::controlBin(), "serve", "--listen", "127.0.0.1:" + std::to_string(port), "--state",
       ctl, "--allow-loopback-endpoints", "--node-key-expiry", "9s"},
      dir.path + "/ctl.log");
  ASSERT_TRUE(server.waitForLog("listening")) << server.log();
  auto ids = [&] {
    std::map<std::string, std::string> out;
    auto r = runProgram({testing::controlBin(), "nodes", "--state", ctl, "--json"});
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (!doc.is_array()) return out;
    for (const auto& n : doc) out[n["name"]] = n["id"];
    return out;
  };
  auto up = [&](const std::string& name, const std::string& key, const std::string& log,
                testing::EnvChanges env) {
    std::vector<std::string> argv{testing::meshBin(), "up", "--control", control,
                                  "--name",           name, "--state",   dir.path + "/" + name};
    if (!key.empty()) argv.insert(argv.end(), {"--authkey", key});
    return std::make_unique<Background>(argv, dir.path + "/" + log, env);
  };

  const std::vector<std::string> steps = {"1", "2", "3"};
  std::vector<std::unique_ptr<Background>> crashing;
  for (const auto& step : steps) {
    crashing.push_back(up("crash" + step, testing::newAuthKey(ctl), "crash" + step + ".log",
                          {{"VESK_MESH_TEST_ROTATION_CRASH", step}}));
  }
  std::map<std::string, std::string> firstKey;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(crashing[i]->waitForLog("on the network as crash" + steps[i]))
        << crashing[i]->log();
    firstKey[steps[i]] = fileText(dir.path + "/crash" + steps[i] + "/node.key");
  }
  const auto before = ids();
  ASSERT_EQ(before.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(crashing[i]->wait(), 128 + 9) << crashing[i]->log();
    // Both keys are on disk, whatever the server did.
    const std::string state = dir.path + "/crash" + steps[i];
    EXPECT_EQ(fileText(state + "/node.key"), firstKey[steps[i]]) << "step " << steps[i];
    EXPECT_TRUE(std::filesystem::exists(state + "/node.key.pending")) << "step " << steps[i];
  }

  std::vector<std::unique_ptr<Background>> again;
  for (const auto& step : steps)
    again.push_back(up("crash" + step, "", "again" + step + ".log", {}));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_TRUE(again[i]->waitForLog("on the network as crash" + steps[i], 30s)) << again[i]->log();
  }
  // Each is the node it was (its id, its name, no new row), under a key it
  // made, with nothing pending.
  EXPECT_EQ(ids(), before);
  for (const auto& step : steps) {
    const std::string state = dir.path + "/crash" + step;
    for (int tries = 0; tries < 100 && std::filesystem::exists(state + "/node.key.pending");
         ++tries) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(std::filesystem::exists(state + "/node.key.pending")) << "step " << step;
    EXPECT_NE(fileText(state + "/node.key"), firstKey[step]) << "step " << step;
  }
  // Steps 2 and 3 had reached the server, which moved the node: its old key
  // was refused once and the pending one logged in.
  std::size_t refused = 0;
  const std::string log = server.log();
  for (auto at = log.find("logs in with a key its node replaced"); at != std::string::npos;
       at = log.find("logs in with a key its node replaced", at + 1)) {
    ++refused;
  }
  EXPECT_GE(refused, 1u) << log;
  for (auto& n : again) n->signal(SIGTERM);
  for (auto& n : again) EXPECT_EQ(n->wait(), 0) << n->log();
}

}  // namespace
}  // namespace mesh
