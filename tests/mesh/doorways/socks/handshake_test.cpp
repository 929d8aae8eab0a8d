// The doorway's handshake over real loopback TCP: what each kind of client
// gets back, byte for byte, and what the log says.
#include <gtest/gtest.h>
#include <unistd.h>

#include "socks_cases.h"
#include "socks_support.h"

namespace socks_test {
namespace {

using namespace std::chrono_literals;

mesh::SocksSettings handshakeOf(std::chrono::milliseconds d) {
  mesh::SocksSettings s;
  s.handshake = d;
  return s;
}

class Refusal : public ::testing::TestWithParam<refusal> {};

TEST_P(Refusal, AnswersWithItsReplyLogsAndCloses) {
  doorway d;
  int fd = connectTo("127.0.0.1", d.port());
  ASSERT_GE(fd, 0);
  sendAll(fd, GetParam().sent, true);
  EXPECT_EQ(readAll(fd), GetParam().answer);
  ::close(fd);
  auto logs = d.rec().waitLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], GetParam().log);
  EXPECT_TRUE(d.rec().dialed().empty());
}

INSTANTIATE_TEST_SUITE_P(Socks, Refusal, ::testing::ValuesIn(kRefusals), caseName<refusal>);

TEST(Socks, DoorwayGoesOnAfterBadClients) {
  loopbackService echo(loopbackService::echo);
  doorway d;
  for (const auto& r : kRefusals) {
    int fd = connectTo("127.0.0.1", d.port());
    sendAll(fd, r.sent, true);
    readAll(fd);
    ::close(fd);
  }
  int fd = connectTo("127.0.0.1", d.port());
  sendAll(fd, kGreeting + connectByName("build-7", echo.port()) + "still here", true);
  EXPECT_EQ(readAll(fd), kMethodOK + reply(0) + "still here");
  ::close(fd);
}

struct target {
  const char* name;
  std::string address;  // address type, address bytes
  std::string dialedHost;
};

const target kTargets[] = {
    {"Type1IsDottedDecimal", bytes({1, 127, 0, 0, 1}), "127.0.0.1"},
    {"Type3IsTheNameAsSent", bytes({3, 7, 'B', 'u', 'i', 'l', 'd', '-', '7'}), "Build-7"},
    {"Type4MappedIsDottedDecimal",
     bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}), "127.0.0.1"},
};

void PrintTo(const target& t, std::ostream* os) {
  *os << t.name;
}

class Target : public ::testing::TestWithParam<target> {};

// The client sends its request and the first payload at once, without
// waiting for any reply, then half-closes; the echo's answer and its end of
// stream come back through the doorway.
TEST_P(Target, CarriesBytesSentBeforeTheReplyBothWays) {
  loopbackService echo(loopbackService::echo);
  doorway d;
  int fd = connectTo("127.0.0.1", d.port());
  ASSERT_GE(fd, 0);
  int p = echo.port();
  sendAll(fd, bytes({5, 1, 0, 5, 1, 0}) + GetParam().address + bytes({p >> 8, p & 0xff}) + "ping",
          true);
  EXPECT_EQ(readAll(fd), kMethodOK + reply(0) + "ping");
  ::close(fd);
  ASSERT_EQ(d.rec().dialed().size(), 1u);
  EXPECT_EQ(d.rec().dialed()[0], GetParam().dialedHost + "|" + std::to_string(p));
}

INSTANTIATE_TEST_SUITE_P(Socks, Target, ::testing::ValuesIn(kTargets), caseName<target>);

TEST(Socks, PeerThatHalfClosesFirstStillHearsTheClient) {
  loopbackService greeter(loopbackService::greeter);
  doorway d;
  int fd = connectTo("127.0.0.1", d.port());
  sendAll(fd, kGreeting + connectByName("build-7", greeter.port()), false);
  EXPECT_EQ(readAll(fd), kMethodOK + reply(0) + "hello");  // the peer's end of stream
  sendAll(fd, "after the end", true);
  EXPECT_EQ(greeter.received("after the end"), "after the end");
  ::close(fd);
}

TEST(Socks, Type4IsDialledInIpv6TextForm) {
  doorway d;
  int fd = connectTo("127.0.0.1", d.port());
  // fd5e:1c2b:9a00::7 port 65535 (nothing listens there).
  sendAll(fd, bytes({5, 1, 0, 5, 1, 0, 4, 0xfd, 0x5e, 0x1c, 0x2b, 0x9a, 0,
                     0, 0, 0, 0, 0, 0, 0, 0,    0,    7,    0xff, 0xff}),
          true);
  EXPECT_EQ(readAll(fd), kMethodOK + reply(4));
  ::close(fd);
  ASSERT_EQ(d.rec().dialed().size(), 1u);
  EXPECT_EQ(d.rec().dialed()[0], "fd5e:1c2b:9a00::7|65535");
}

TEST(Socks, UnknownNameGetsHostUnreachableAndTheLookupError) {
  doorway d;
  int fd = connectTo("127.0.0.1", d.port());
  sendAll(fd, kGreeting + connectByName("nosuch", 80), true);
  EXPECT_EQ(readAll(fd), kMethodOK + reply(4));
  ::close(fd);
  auto logs = d.rec().waitLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "vesk-mesh socks: nosuch:80: no computer named \"nosuch\" on this network");
}

TEST(Socks, EmptyNameIsPassedOnAndRefusedByTheDial) {
  doorway d;
  int fd = connectTo("127.0.0.1", d.port());
  sendAll(fd, kGreeting + connectByName("", 80), true);
  EXPECT_EQ(readAll(fd), kMethodOK + reply(4));
  ::close(fd);
  EXPECT_EQ(d.rec().waitLogs(1).at(0),
            "vesk-mesh socks: :80: no computer named \"\" on this network");
}

TEST(Socks, RefusedDialGetsHostUnreachable) {
  int closedPort;
  { closedPort = loopbackService(loopbackService::echo).port(); }
  doorway d;
  int fd = connectTo("127.0.0.1", d.port());
  sendAll(fd, bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, closedPort >> 8, closedPort & 0xff}), true);
  EXPECT_EQ(readAll(fd), kMethodOK + reply(4));
  ::close(fd);
  std::string want = "vesk-mesh socks: 127.0.0.1:" + std::to_string(closedPort) + ": ";
  auto line = d.rec().waitLogs(1).at(0);
  EXPECT_EQ(line.substr(0, want.size()), want);
  EXPECT_NE(line.find("connection refused"), std::string::npos) << line;
}

TEST(Socks, StopConditionCutsADialShort) {
  doorway d;  // the default limits: 20 s handshake, 15 s dial
  d.rec().dialWaitsForLimit = true;
  int fd = connectTo("127.0.0.1", d.port());
  sendAll(fd, kGreeting + connectByName("build-7", 80), true);
  EXPECT_EQ(readN(fd, 2), kMethodOK);
  for (int i = 0; i < 2000 && d.rec().dialed().empty(); ++i) std::this_thread::sleep_for(5ms);
  d.raiseStop();
  EXPECT_EQ(readAll(fd), reply(4));
  ::close(fd);
  EXPECT_EQ(d.rec().waitLogs(1).at(0), "vesk-mesh socks: build-7:80: operation canceled");
}

TEST(Socks, DialLimitEndsASlowDial) {
  mesh::SocksSettings s;
  s.dial = 300ms;
  doorway d(s);
  d.rec().dialWaitsForLimit = true;
  int fd = connectTo("127.0.0.1", d.port());
  sendAll(fd, kGreeting + connectByName("build-7", 80), true);
  EXPECT_EQ(readAll(fd), kMethodOK + reply(4));
  ::close(fd);
  EXPECT_EQ(d.rec().waitLogs(1).at(0), "vesk-mesh socks: build-7:80: i/o timeout");
}

TEST(Socks, SilentClientIsDisconnectedAtTheHandshakeDeadline) {
  doorway d(handshakeOf(300ms));
  int fd = connectTo("127.0.0.1", d.port());
  EXPECT_EQ(readAll(fd), "");  // the doorway closes; the client sent nothing
  ::close(fd);
  auto line = d.rec().waitLogs(1).at(0);
  EXPECT_EQ(line.substr(0, 17), "vesk-mesh socks: ");
  EXPECT_NE(line.find("i/o timeout"), std::string::npos) << line;
}

TEST(Socks, CarriedConnectionOutlivesTheHandshakeDeadline) {
  loopbackService echo(loopbackService::echo);
  doorway d(handshakeOf(200ms));
  int fd = connectTo("127.0.0.1", d.port());
  sendAll(fd, kGreeting + connectByName("build-7", echo.port()), false);
  EXPECT_EQ(readN(fd, 12), kMethodOK + reply(0));
  std::this_thread::sleep_for(600ms);  // idle for longer than the deadline
  sendAll(fd, "after a pause", true);
  EXPECT_EQ(readAll(fd), "after a pause");
  ::close(fd);
  EXPECT_TRUE(d.rec().waitLogs(0).empty());
}

TEST(Socks, DialThatOutlastsTheHandshakeDeadlineClosesWithoutReplyOrLog) {
  loopbackService echo(loopbackService::echo);
  doorway d(handshakeOf(200ms));
  d.rec().dialDelay = 500ms;
  int fd = connectTo("127.0.0.1", d.port());
  sendAll(fd, kGreeting + connectByName("build-7", echo.port()), true);
  EXPECT_EQ(readAll(fd), kMethodOK);
  ::close(fd);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(d.rec().waitLogs(0).empty());
}

}  // namespace
}  // namespace socks_test
