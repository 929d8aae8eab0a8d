// The handshake deadline of a real `vesk-mesh up` at its real length: a
// client that connects and sends nothing is still connected well into the
// 20 seconds, then disconnected with a log line; a carried connection that
// stays idle for longer than that stays open.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "mesh_up.h"
#include "socks_cases.h"
#include "socks_support.h"

namespace socks_test {
namespace {

TEST(Socks, SilentClientIsDisconnectedAfterTwentySecondsWhileCarriedOneStays) {
  if (!meshNetwork::available()) GTEST_SKIP() << "vesk-mesh and vesk-mesh-control not built";
  loopbackService echo(loopbackService::echo);
  meshNetwork net;
  ASSERT_TRUE(net.ok());
  net.up("alpha", {"--forward", "7=127.0.0.1:" + std::to_string(echo.port())}, "network port 7");
  int socksPort = freePort();
  auto& beta =
      net.up("beta", {"--socks", "127.0.0.1:" + std::to_string(socksPort)}, "SOCKS doorway on");

  int carried = connectTo("127.0.0.1", socksPort);
  ASSERT_GE(carried, 0);
  sendAll(carried, kGreeting + connectByName("alpha", 7), false);
  EXPECT_EQ(readN(carried, 12), kMethodOK + reply(0));

  int silent = connectTo("127.0.0.1", socksPort);
  ASSERT_GE(silent, 0);
  pollfd p{silent, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 0) << "closed long before the deadline";
  EXPECT_EQ(readAll(silent), "");  // closed by the doorway
  ::close(silent);
  std::string line = waitForLine(beta.log, "vesk-mesh socks: ");
  EXPECT_NE(line.find("i/o timeout"), std::string::npos) << line;

  ::sleep(12);  // the carried connection has now been idle for over 20 s
  sendAll(carried, "still carried", true);
  EXPECT_EQ(readAll(carried), "still carried");
  ::close(carried);
}

}  // namespace
}  // namespace socks_test
