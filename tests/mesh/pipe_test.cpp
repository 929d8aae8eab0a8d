// pipe, bufConn and the computer's own sockets, over real loopback sockets.
#include "mesh/pipe.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "mesh/buf_conn.h"
#include "mesh/socket_conn.h"
#include "support/sockets.h"

namespace mesh {
namespace {

using testing::readAll;
using testing::tcpPair;
using testing::writeText;

// client x <-> (a | pipe | b) <-> server y
struct Piped {
  meshnet::ConnPtr x, a, b, y;
  std::thread carrier;
  Piped() {
    std::tie(x, a) = tcpPair();
    std::tie(b, y) = tcpPair();
    carrier = std::thread([this] { pipe(*a, *b); });
  }
  ~Piped() {
    x->close();
    y->close();
    if (carrier.joinable()) carrier.join();
  }
};

TEST(Pipe, PassesEachHalfCloseWhileTheOtherDirectionGoesOn) {
  Piped p;
  ASSERT_TRUE(writeText(*p.x, "question"));
  ASSERT_TRUE(p.x->closeWrite());
  EXPECT_EQ(readAll(*p.y), "question");  // y sees the end of the stream
  ASSERT_TRUE(writeText(*p.y, "answer"));
  ASSERT_TRUE(p.y->closeWrite());
  EXPECT_EQ(readAll(*p.x), "answer");
  p.carrier.join();  // both directions ended: pipe returns
}

// The mirror case: the server's half-close goes first. The test doesn't call waitEnded, so the
// destructor does the waiting.
TEST(Pipe, ServerThatEndsFirstStillHearsTheClient) {
  Piped p;
  ASSERT_TRUE(writeText(*p.y, "banner"));
  ASSERT_TRUE(p.y->closeWrite());
  EXPECT_EQ(readAll(*p.x), "banner");
  ASSERT_TRUE(writeText(*p.x, "late words"));
  ASSERT_TRUE(p.x->closeWrite());
  EXPECT_EQ(readAll(*p.y), "late words");
}

TEST(Pipe, CarriesLargeTransfersBothWaysAtOnce) {
  Piped p;
  // A fixed seed gives the same bytes on each run, and random content makes a lost, repeated or
  // swapped block show up in the comparison.
  std::mt19937 rng(7);
  auto make = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  std::string up = make(24 << 20), down = make(16 << 20);
  std::string gotUp, gotDown;
  // Each writer and reader needs a thread of its own. A single thread that wrote 24 MiB before
  // reading would block once the socket buffers were full, with nobody left to drain them.
  std::thread w1([&] { writeText(*p.x, up), (void)p.x->closeWrite(); });
  std::thread w2([&] { writeText(*p.y, down), (void)p.y->closeWrite(); });
  std::thread r1([&] { gotUp = readAll(*p.y); });
  gotDown = readAll(*p.x);
  w1.join(), w2.join(), r1.join();
  // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of binary data.
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
}

TEST(BufConn, GivesBufferedBytesFirstAndPassesTheRestThrough) {
  auto [x, y] = tcpPair();
  // y stays owned by the test and is declared before bc, so it outlives the wrapper that reads and
  // writes through it.
  auto bc = bufConn("held ", *y);
  ASSERT_TRUE(writeText(*x, "fresh"));
  ASSERT_TRUE(x->closeWrite());
  EXPECT_EQ(readAll(*bc), "held fresh");
  ASSERT_TRUE(writeText(*bc, "reply"));
  ASSERT_TRUE(bc->closeWrite());  // reaches the socket: x sees the end
  EXPECT_EQ(readAll(*x), "reply");
  EXPECT_EQ(bc->remoteAddr(), y->remoteAddr());
}

TEST(SocketConn, ReportsErrorsWithWhatWasTried) {
  int port = testing::closedPort();
  auto d = dialTCP("127.0.0.1:" + std::to_string(port), std::chrono::seconds(2));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message,
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_EQ(dialTCP("nowhere", std::chrono::seconds(1)).error().message,
            "dial tcp: address nowhere: missing port in address");
  EXPECT_EQ(dialUnix("/nonexistent/mesh.sock").error().message,
            "dial unix /nonexistent/mesh.sock: connect: no such file or directory");

  auto [x, y] = tcpPair();
  // Nothing has been sent to x, so a deadline of now makes the read time out instead of blocking.
  x->setReadDeadline(std::chrono::steady_clock::now());
  std::byte b[1];
  auto r = x->read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "read tcp " + x->localAddr() + "->" + x->remoteAddr() + ": i/o timeout");
  // The largest time point lifts the deadline, and the same connection must work again after its
  // timeout.
  x->setReadDeadline(std::chrono::steady_clock::time_point::max());
  ASSERT_TRUE(writeText(*y, "z"));
  EXPECT_EQ(x->read(b).value_or(0), 1u);
}

TEST(SocketConn, PassedDeadlineFailsEvenWhenTheSocketIsReady) {
  auto [x, y] = tcpPair();
  ASSERT_TRUE(writeText(*y, "ready"));
  // Unlike the timeout above, data is already waiting here and the send buffer has room. The
  // deadline has to win over readiness in both directions.
  x->setReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  x->setWriteDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  std::byte b[8];
  auto r = x->read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "read tcp " + x->localAddr() + "->" + x->remoteAddr() + ": i/o timeout");
  auto w = x->write(std::as_bytes(std::span(std::string_view("late"))));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message,
            "write tcp " + x->localAddr() + "->" + x->remoteAddr() + ": i/o timeout");
}

TEST(SocketListener, CloseEndsABlockedAccept) {
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Starts as a failure with another text, so the final check passes only if accept itself stored
  // its error. The join makes reading it here free of a race.
  meshnet::Result<meshnet::ConnPtr> got = meshnet::fail("not yet");
  std::thread acceptor([&] { got = (*l)->accept(); });
  // Gives the thread time to block in accept before the listener is closed; if close didn't wake
  // it, the join would hang.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*l)->close();
  acceptor.join();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("use of closed network connection"), std::string::npos);
}

}  // namespace
}  // namespace mesh
