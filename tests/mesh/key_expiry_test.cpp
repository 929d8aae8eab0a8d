// Node keys with a life (`serve --node-key-expiry`): a node offline past its
// key's expiry is refused at start with what to do and `up` fails; a join
// key gives its key a new life. Real server, real `up` processes.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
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

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(NodeKeyExpiry, AKeyPastItsLifeIsRefusedAtStartAndAJoinKeyRenewsIt) {
  testing::TempDir dir("keylife");
  const int port = testing::freePort();
  const std::string control = "http://127.0.0.1:" + std::to_string(port);
  const std::string ctl = dir.path + "/ctl";
  Background server(
      {testing::controlBin(), "serve", "--listen", "127.0.0.1:" + std::to_string(port), "--state",
       ctl, "--allow-loopback-endpoints", "--node-key-expiry", "2s"},
      dir.path + "/ctl.log");
  ASSERT_TRUE(server.waitForLog("listening")) << server.log();
  const std::string state = dir.path + "/laptop";
  auto up = [&](const std::string& key, const std::string& log) {
    std::vector<std::string> argv{testing::meshBin(), "up",     "--control", control,
                                  "--name",           "laptop", "--state",   state};
    if (!key.empty()) argv.insert(argv.end(), {"--authkey", key});
    return std::make_unique<Background>(argv, dir.path + "/" + log);
  };
  auto keyExpires = [&] {
    auto r = runProgram({testing::controlBin(), "nodes", "--state", ctl, "--json"});
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    return doc.is_array() && doc.size() == 1 ? doc[0]["key_expires"] : nlohmann::json();
  };

  auto first = up(testing::newAuthKey(ctl), "first.log");
  ASSERT_TRUE(first->waitForLog("on the network as laptop")) << first->log();
  const auto joined = std::chrono::steady_clock::now();
  const nlohmann::json expires = keyExpires();
  ASSERT_TRUE(expires.is_string()) << expires.dump();
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(), 0) << first->log();

  // Offline past its key's life: refused, once, with the way back.
  std::this_thread::sleep_until(joined + 2s);
  auto late = up("", "late.log");
  EXPECT_NE(late->wait(), 0) << late->log();
  EXPECT_EQ(count(late->log(), "node key expired at " + expires.get<std::string>()), 1u)
      << late->log();
  EXPECT_NE(late->log().find("start this node once with a join key"), std::string::npos)
      << late->log();

  // A join key gives the same node (its name and addresses) a new life.
  auto renewed = up(testing::newAuthKey(ctl), "renewed.log");
  ASSERT_TRUE(renewed->waitForLog("on the network as laptop")) << renewed->log();
  EXPECT_GT(keyExpires().get<std::string>(), expires.get<std::string>());
}

}  // namespace
}  // namespace mesh
