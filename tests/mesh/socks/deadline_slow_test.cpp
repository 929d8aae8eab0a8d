// The doorway's handshake deadline at its real length: a client that
// connects and sends nothing is still connected well into the 20 seconds,
// then disconnected with a log line.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "socks_support.h"

namespace socks_test {
namespace {

TEST(Socks, SilentClientIsDisconnectedAfterTwentySeconds) {
  doorway d;  // the default settings
  int fd = connectTo("127.0.0.1", d.port());
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 0) << "closed long before the deadline";
  EXPECT_TRUE(d.rec().waitLogs(0).empty());
  EXPECT_EQ(readAll(fd), "");
  ::close(fd);
  auto line = d.rec().waitLogs(1).at(0);
  EXPECT_EQ(line.substr(0, 17), "vesk-mesh socks: ");
  EXPECT_NE(line.find("i/o timeout"), std::string::npos) << line;
}

}  // namespace
}  // namespace socks_test
