// Strangers at a node's UDP port: a flood of first packets (Initials) from
// many addresses does not keep a peer of the network from getting in.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quic_client.h"
#include "support.h"

namespace meshtest {
namespace {

using meshnet::Limit;

std::string roundTrip(meshnet::Node& from, const std::string& target, const std::string& text) {
  auto c = from.dial(Limit::after(20s), "tcp", target);
  if (!c) return "error: " + c.error().message;
  if (!writeAll(**c, text) || !(*c)->closeWrite()) return "error: write";
  return readAll(**c);
}

TEST(HandshakeSlots, PeerDialsInWhileStrangersFloodTheSlotsFromManyAddresses) {
  TempDir dir;
  ControlServer ctl(dir.sub("control"));
  meshnet::Status stA;
  auto a = upNode({"alpha", dir.sub("a"), ctl.url(), ctl.authKey()}, &stA);
  auto b = upNode({"beta", dir.sub("b"), ctl.url(), ctl.authKey()});
  ASSERT_TRUE(a && b);
  EchoService echo(*a);
  ASSERT_TRUE(eventually([&] {
    auto st = b->status(Limit::after(1s));
    return st && st->peers.size() == 1 && st->peers[0].online && !st->peers[0].endpoints.empty();
  }));
  std::string endpoint;
  for (const auto& e : stA.self.endpoints) {
    if (e.starts_with("127.0.0.1:")) endpoint = e;
  }
  ASSERT_FALSE(endpoint.empty());
  std::vector<std::string> sources;
  for (int i = 1; i <= 100; ++i) sources.push_back("127.0.1." + std::to_string(i));
  auto flood = InitialFlood::make(endpoint, sources);
  ASSERT_TRUE(flood) << flood.error().message;
  // More first packets than the node has handshake slots, before the dial;
  // then more every half second while it runs, for longer than a handshake
  // may take (bounded: 12 s, about 2700 packets).
  std::size_t sent = 0;
  for (int i = 0; i < 3; ++i) sent += flood->sendRound();
  std::atomic<bool> done{false};
  std::string got;
  std::jthread dialer([&] {
    got = roundTrip(*b, stA.self.addrs.at(0) + ":7", "through the crowd");
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + 12s;
  while (!done && std::chrono::steady_clock::now() < until) {
    sent += flood->sendRound();
    std::this_thread::sleep_for(500ms);
  }
  dialer.join();
  EXPECT_EQ(got, "through the crowd") << sent << " initials sent";
  EXPECT_GE(sent, 300u);
}

}  // namespace
}  // namespace meshtest
