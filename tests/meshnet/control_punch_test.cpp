// The control client's punch messages against the real control server: a
// request of one node reaches the other as onPunch with the requester's key
// and endpoints; the server's UDP port is where the control URL points.
#include <gtest/gtest.h>

#include <mutex>

#include "control_client.h"
#include "support.h"

namespace meshtest {
namespace {

struct Events : meshnet::ControlEvents {
  explicit Events(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  void onWelcome(const meshnet::wire::NodeInfo&, const std::string&, const std::string&) override {}
  void onPeers(std::vector<meshnet::wire::NodeInfo>) override {}
  void onPending(const std::string&, const std::string&) override {}
  void onOnline(bool) override {}
  void onRemoved(const std::string&) override {}
  std::vector<std::string> endpoints() override { return {endpoint_}; }
  void log(const std::string&) override {}
  void onPunch(const meshnet::PublicKey& peer, std::vector<std::string> endpoints) override {
    std::lock_guard lock(mu);
    punches.emplace_back(peer, std::move(endpoints));
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return punches.size();
  }
  std::mutex mu;
  std::vector<std::pair<meshnet::PublicKey, std::vector<std::string>>> punches;

 private:
  std::string endpoint_;
};

TEST(ControlPunch, ARequestReachesThePeerWithTheRequesterAndItsEndpoints) {
  TempDir dir;
  ControlServer ctl(dir.sub("control"));
  auto url = meshnet::parseControlURL(ctl.url());
  ASSERT_TRUE(url);
  auto idA = meshnet::Identity::generate();
  auto idB = meshnet::Identity::generate();
  ASSERT_TRUE(idA && idB);
  Events evA("127.0.0.1:41001"), evB("127.0.0.1:41002");
  meshnet::ControlClient a(*url, nullptr, *idA, "a", ctl.authKey(), evA);
  meshnet::ControlClient b(*url, nullptr, *idB, "b", ctl.authKey(), evB);
  ASSERT_TRUE(a.start(meshnet::Limit::after(10s)));
  ASSERT_TRUE(b.start(meshnet::Limit::after(10s)));
  EXPECT_EQ(a.serverUdpEndpoint(), "127.0.0.1:" + std::to_string(ctl.port()));

  // The request may come before a's client thread serves: ask until it goes.
  ASSERT_TRUE(eventually([&] {
    a.requestPunch(idB->publicKey());
    return evB.count() > 0;
  }));
  std::lock_guard lock(evB.mu);
  EXPECT_EQ(evB.punches[0].first, idA->publicKey());
  EXPECT_EQ(evB.punches[0].second, std::vector<std::string>{"127.0.0.1:41001"});
  EXPECT_EQ(evA.count(), 0u);
}

}  // namespace
}  // namespace meshtest
