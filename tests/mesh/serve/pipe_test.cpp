// carry, the worker pools, bufConn and the computer's own sockets, over real
// loopback sockets.
#include "mesh/serve/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <latch>
#include <random>
#include <semaphore>
#include <set>
#include <thread>

#include "mesh/serve/buf_conn.h"
#include "mesh/serve/socket_conn.h"
#include "support/process.h"
#include "support/sockets.h"

namespace mesh {
namespace {

using testing::readAll;
using testing::tcpPair;
using testing::writeText;

// client x <-> (a | carry | b) <-> server y
struct Piped {
  meshnet::ConnPtr x, y;
  std::binary_semaphore ended{0};
  bool waited = false;
  explicit Piped(WorkerPool& pool = copyingWorkers()) {
    auto [x0, a] = tcpPair();
    auto [b, y0] = tcpPair();
    x = std::move(x0);
    y = std::move(y0);
    EXPECT_TRUE(carry(
        std::move(a), std::move(b), [this] { ended.release(); }, pool));
  }
  // Both directions have ended and the carrier has closed a and b.
  void waitEnded() {
    ended.acquire();
    waited = true;
  }
  ~Piped() {
    x->close();
    y->close();
    if (!waited) ended.acquire();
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
  p.waitEnded();  // both directions ended: the carrier is done
}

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
  std::mt19937 rng(7);
  auto make = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  std::string up = make(24 << 20), down = make(16 << 20);
  std::string gotUp, gotDown;
  std::thread w1([&] { writeText(*p.x, up), (void)p.x->closeWrite(); });
  std::thread w2([&] { writeText(*p.y, down), (void)p.y->closeWrite(); });
  std::thread r1([&] { gotUp = readAll(*p.y); });
  gotDown = readAll(*p.x);
  w1.join(), w2.join(), r1.join();
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
}

// Waits until n workers of the pool are back from their tasks.
void waitIdle(const WorkerPool& pool, std::size_t n) {
  for (int i = 0; i < 2000 && pool.idleWorkers() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(WorkerPool, ReusesItsWorkersTaskAfterTask) {
  WorkerPool pool({"test", 4, std::chrono::seconds(30), 0});
  std::set<pid_t> ran;
  for (int i = 0; i < 20; ++i) {
    std::binary_semaphore done{0};
    ASSERT_TRUE(pool.run([&] {
      ran.insert(::gettid());
      done.release();
    }));
    done.acquire();
    waitIdle(pool, 1);
  }
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(pool.workers(), 1u);
}

TEST(WorkerPool, RefusesATaskOverItsBoundAloneAndServesAgainOnceAWorkerIsFree) {
  WorkerPool pool({"test", 2, std::chrono::seconds(30), 0});
  std::latch release{1};
  std::counting_semaphore<2> started{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.run([&] {
      started.release();
      release.wait();
    }));
  }
  started.acquire();
  started.acquire();
  // A refused task is dropped unrun, with what it holds.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  EXPECT_FALSE(pool.run([&ran, held = std::move(held)] { ran = true; }));
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(pool.runPair([&] { ran = true; }, [&] { ran = true; }));
  EXPECT_FALSE(ran);
  release.count_down();
  std::binary_semaphore done{0};
  bool served = false;
  for (int i = 0; i < 1000 && !served; ++i) {
    served = pool.run([&] { done.release(); });
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(served);
  done.acquire();
  EXPECT_LE(pool.workers(), 2u);
}

TEST(Carry, ReusesTheSameTwoWorkersConnectionAfterConnection) {
  WorkerPool pool({"test", 8, std::chrono::seconds(30), 0});
  for (int i = 0; i < 10; ++i) {
    Piped p(pool);
    ASSERT_TRUE(writeText(*p.x, "n" + std::to_string(i)));
    ASSERT_TRUE(p.x->closeWrite());
    EXPECT_EQ(readAll(*p.y), "n" + std::to_string(i));
    ASSERT_TRUE(p.y->closeWrite());
    EXPECT_EQ(readAll(*p.x), "");
    p.waitEnded();
    waitIdle(pool, 2);
  }
  EXPECT_EQ(pool.workers(), 2u);
}

TEST(Carry, WithoutTwoFreeWorkersClosesBothAndCarriesNothing) {
  WorkerPool pool({"test", 1, std::chrono::seconds(30), 0});
  auto [x, a] = tcpPair();
  auto [b, y] = tcpPair();
  bool done = false;
  EXPECT_FALSE(carry(
      std::move(a), std::move(b), [&] { done = true; }, pool));
  EXPECT_TRUE(done);
  ASSERT_TRUE(writeText(*x, "lost"));
  EXPECT_EQ(readAll(*x), "");  // a is closed
  EXPECT_EQ(readAll(*y), "");  // b is closed, nothing came through
  EXPECT_EQ(pool.workers(), 0u);
}

TEST(BufConn, GivesBufferedBytesFirstAndPassesTheRestThrough) {
  auto [x, y] = tcpPair();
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
  x->setReadDeadline(std::chrono::steady_clock::now());
  std::byte b[1];
  auto r = x->read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "read tcp " + x->localAddr() + "->" + x->remoteAddr() + ": i/o timeout");
  x->setReadDeadline(std::chrono::steady_clock::time_point::max());
  ASSERT_TRUE(writeText(*y, "z"));
  EXPECT_EQ(x->read(b).value_or(0), 1u);
}

TEST(SocketConn, PassedDeadlineFailsEvenWhenTheSocketIsReady) {
  auto [x, y] = tcpPair();
  ASSERT_TRUE(writeText(*y, "ready"));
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
  meshproto::Result<meshnet::ConnPtr> got = meshproto::fail("not yet");
  std::thread acceptor([&] { got = (*l)->accept(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*l)->close();
  acceptor.join();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("use of closed network connection"), std::string::npos);
}

// Whether a process of the user "nobody" can connect to the unix socket.
bool otherUserConnects(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SocketListener, UnixSocketIsOwnerOnlyFromItsBirthWhateverTheMask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir dir("unix-mode");
  ::chmod(dir.path.c_str(), 0755);  // others may reach the folder, not the socket
  std::string path = dir.path + "/mesh.sock";
  mode_t mask = ::umask(0);
  auto l = listenUnix(path);
  ::umask(mask);
  ASSERT_TRUE(l);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(otherUserConnects(path));
  EXPECT_EQ(::umask(mask), mask);  // the process's mask is as it was
}

}  // namespace
}  // namespace mesh
