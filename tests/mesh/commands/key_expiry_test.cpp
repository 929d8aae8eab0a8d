// Node keys with a life (`serve --node-key-expiry`): a node offline past its
// key's expiry is refused at start with what to do and `up` fails; a join
// key gives its key a new life; a running node whose key ended says so once
// when it next logs in, and stops trying. Real server, real `up` processes.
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

TEST(NodeKeyExpiry, AKeyPastItsLifeIsRefusedOnceWithWhatToDoAndAJoinKeyRenewsIt) {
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
  const auto renewedAt = std::chrono::steady_clock::now();
  EXPECT_GT(keyExpires().get<std::string>(), expires.get<std::string>());

  // A running node whose key's life ended meets it when it logs in again
  // (here after a restart of the server): it says so once and stops trying.
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(), 0) << server.log();
  std::this_thread::sleep_until(renewedAt + 2s);
  Background again({testing::controlBin(), "serve", "--listen", "127.0.0.1:" + std::to_string(port),
                    "--state", ctl, "--allow-loopback-endpoints", "--node-key-expiry", "2s"},
                   dir.path + "/ctl2.log");
  ASSERT_TRUE(again.waitForLog("listening")) << again.log();
  EXPECT_TRUE(renewed->waitForLog("this computer can't log in any more: ", 30s)) << renewed->log();
  EXPECT_TRUE(again.waitForLog("refused: its node key expired", 30s)) << again.log();
  std::this_thread::sleep_for(2s);  // a node that kept reconnecting would try again within this
  EXPECT_EQ(count(again.log(), "refused: its node key expired"), 1u) << again.log();
  EXPECT_EQ(count(renewed->log(), "can't log in any more"), 1u) << renewed->log();
}

}  // namespace
}  // namespace mesh
