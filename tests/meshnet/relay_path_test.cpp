// Two real nodes whose control server passes no loopback endpoints on: they
// have no direct path, so their stream's packets go through the server's
// relay, and small messages that go back and forth in turn (each answer
// awaited before the next) arrive whole and in order.
#include <gtest/gtest.h>

#include "support.h"

namespace meshtest {
namespace {

using meshnet::Limit;

TEST(RelayPath, SmallMessagesInTurnGoThroughTheRelayWholeAndInOrder) {
  TempDir dir;
  ControlServer ctl(dir.sub("control"), {"--relay-name", "testrelay"}, false);
  meshnet::Status stA;
  auto a = upNode({"alpha", dir.sub("a"), ctl.url(), ctl.authKey()}, &stA);
  auto b = upNode({"beta", dir.sub("b"), ctl.url(), ctl.authKey()});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(eventually([&] {
    auto st = b->status(Limit::after(1s));
    return st && st->peers.size() == 1 && st->peers[0].online;
  }));
  EchoService echo(*a);
  auto c = b->dial(Limit::after(20s), "tcp", stA.self.addrs[0] + ":7");
  ASSERT_TRUE(c) << c.error().message;
  for (int i = 0; i < 200; ++i) {
    const std::string message = "message " + std::to_string(i) + std::string(i % 50, '.');
    ASSERT_TRUE(writeAll(**c, message)) << i;
    std::string back(message.size(), '\0');
    std::size_t got = 0;
    while (got < back.size()) {
      auto n = (*c)->read(std::as_writable_bytes(std::span(back.data() + got, back.size() - got)));
      ASSERT_TRUE(n && *n > 0) << i << ": " << (n ? "end of stream" : n.error().message);
      got += *n;
    }
    ASSERT_EQ(back, message) << i;
  }
  auto st = b->status(Limit::after(1s));
  ASSERT_TRUE(st);
  ASSERT_EQ(st->peers.size(), 1u);
  EXPECT_EQ(st->peers[0].relay, "testrelay");
  EXPECT_EQ(st->peers[0].curAddr, "");
  (*c)->close();
}

}  // namespace
}  // namespace meshtest
