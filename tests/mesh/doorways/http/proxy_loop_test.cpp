// The HTTP doorway's own loop (proxy_loop.h) on real loopback sockets: its
// clients are TCP connections of this test, and its dial function connects
// to a web service of this test (threads of its own, one per connection).
#include "mesh/doorways/http/proxy_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "socks_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBig = 16 << 20;  // what /big answers
constexpr int kSmallBuffer = 64 << 10;  // the sockets' buffers in the big tests

char bigByte(std::size_t i) {
  return static_cast<char>('a' + i % 23);
}

void smallBuffer(int fd, int option) {
  ::setsockopt(fd, SOL_SOCKET, option, &kSmallBuffer, sizeof kSmallBuffer);
}

int listenLoopback(int& port) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(l, 64) != 0) return -1;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return l;
}

// A web service: /echo answers "METHOD PATH BODYLENGTH BODY" (request bodies
// by Content-Length or chunked), /chunked answers "abcde" in chunks, /204
// nothing, /big kBig bytes; each connection is kept until the client's end
// or a "Connection: close".
class origin {
 public:
  origin() {
    listener_ = listenLoopback(port_);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        smallBuffer(c, SO_SNDBUF);
        std::lock_guard lock(m_);
        ++connections_;
        conns_.push_back(c);
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~origin() {
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    ::close(listener_);
    {
      std::lock_guard lock(m_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }
  int connections() {
    std::lock_guard lock(m_);
    return connections_;
  }
  int ended() const { return ended_; }
  std::size_t bigSent() const { return bigSent_; }
  // Whether the sending of /big has waited on a full socket for `span`
  // without a byte going out.
  bool bigStalledFor(std::chrono::milliseconds span) const {
    auto since = stalledSince_.load();
    return since != Clock::time_point::max() && Clock::now() - since >= span;
  }

 private:
  // The next line (without CRLF) from the connection; false at its end.
  static bool line(int c, std::string& buf, std::string& out) {
    for (;;) {
      if (auto at = buf.find("\r\n"); at != std::string::npos) {
        out = buf.substr(0, at);
        buf.erase(0, at + 2);
        return true;
      }
      char tmp[4096];
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
  }
  static bool take(int c, std::string& buf, std::size_t n, std::string& out) {
    while (buf.size() < n) {
      char tmp[4096];
      ssize_t k = ::recv(c, tmp, sizeof tmp, 0);
      if (k <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(k));
    }
    out = buf.substr(0, n);
    buf.erase(0, n);
    return true;
  }
  static bool sendText(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool sendBig(int c) {
    if (!sendText(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\n\r\n")) {
      return false;
    }
    std::string piece(16384, '\0');
    for (std::size_t at = 0; at < kBig;) {
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = bigByte(at + i);
      ssize_t n =
          ::send(c, piece.data(), std::min(piece.size(), kBig - at), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto none = Clock::time_point::max();
        stalledSince_.compare_exchange_strong(none, Clock::now());
        pollfd p{c, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (n <= 0) return false;
      stalledSince_ = Clock::time_point::max();
      at += static_cast<std::size_t>(n);
      bigSent_ += static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(int c) {
    std::string buf, l;
    for (;;) {
      if (!line(c, buf, l)) break;
      std::string method = l.substr(0, l.find(' '));
      std::string path = l.substr(method.size() + 1, l.rfind(' ') - method.size() - 1);
      std::size_t length = 0;
      bool chunked = false, close = false;
      while (line(c, buf, l) && !l.empty()) {
        for (auto& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (l.starts_with("content-length: ")) length = std::stoul(l.substr(16));
        if (l == "transfer-encoding: chunked") chunked = true;
        if (l == "connection: close") close = true;
      }
      std::string body, part;
      if (chunked) {
        while (line(c, buf, l) && l != "0") {
          if (!take(c, buf, std::stoul(l, nullptr, 16) + 2, part)) break;
          body += part.substr(0, part.size() - 2);
        }
        (void)line(c, buf, l);  // the empty trailer
      } else if (!take(c, buf, length, body)) {
        break;
      }
      bool ok = true;
      if (path == "/big") {
        ok = sendBig(c);
      } else if (path == "/chunked") {
        ok = sendText(c,
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n");
      } else if (path == "/204") {
        ok = sendText(c, "HTTP/1.1 204 No Content\r\n\r\n");
      } else {
        std::string answer = method + " " + path + " " + std::to_string(body.size()) + " " + body;
        ok = sendText(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                             "\r\n\r\n" + (method == "HEAD" ? "" : answer));
      }
      if (!ok || close) break;
    }
    ++ended_;
    ::shutdown(c, SHUT_RDWR);
  }

  int listener_ = -1, port_ = 0;
  std::thread accepter_;
  std::mutex m_;
  int connections_ = 0;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::atomic<int> ended_{0};
  std::atomic<std::size_t> bigSent_{0};
  std::atomic<Clock::time_point> stalledSince_{Clock::time_point::max()};
};

// A loop whose dial function knows "build-7" as 127.0.0.1 (a free port;
// the head time as the test sets it).
class ProxyLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = listenLoopback(port_);
    ASSERT_GE(listener_, 0);
    mesh::http::proxyLoopSettings s;
    s.limits.head = headTime_;
    s.dial = [](const std::string& host, const std::string& port, mesh::http::UpstreamDone done) {
      if (host != "build-7") return done(meshproto::fail("no computer named \"" + host + "\""));
      int fd = socks_test::connectTo("127.0.0.1", std::stoi(port));
      if (fd < 0) return done(meshproto::fail("connection refused"));
      smallBuffer(fd, SO_RCVBUF);
      int one = 1;  // as a socket pair, which sends each write at once
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      done(fd);
    };
    s.log = [this](const std::string& line) {
      std::lock_guard lock(m_);
      logs_.push_back(line);
    };
    auto l = mesh::http::proxyLoop::start(std::move(s));
    ASSERT_TRUE(l) << l.error().message;
    loop_ = std::move(*l);
  }
  void TearDown() override {
    loop_.reset();
    ::close(listener_);
  }

  // A client of the loop: the test's end of a connection whose other end
  // the loop carries.
  int client() {
    int fd = socks_test::connectTo("127.0.0.1", port_);
    int served = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    smallBuffer(served, SO_SNDBUF);
    loop_->take(served, "");
    return fd;
  }

  std::string target() const { return "http://build-7:" + std::to_string(web_.port()); }

  std::chrono::milliseconds headTime_ = 60s;
  origin web_;
  int listener_ = -1, port_ = 0;
  std::shared_ptr<mesh::http::proxyLoop> loop_;
  std::mutex m_;
  std::vector<std::string> logs_;
};

// The texts in order, each after the one before.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const auto& p : parts) {
    auto found = text.find(p, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "no " << ::testing::PrintToString(p) << " after "
                                           << at << " in " << ::testing::PrintToString(text);
    }
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

TEST_F(ProxyLoop, PipelinedRequestsAreAnsweredInOrderOverOneKeptConnection) {
  int fd = client();
  ASSERT_GE(fd, 0);
  const std::string t = target();
  const std::string host = "Host: build-7\r\n";
  socks_test::sendAll(fd,
                      "GET " + t + "/echo HTTP/1.1\r\n" + host + "\r\n" +  //
                          "POST " + t + "/echo HTTP/1.1\r\n" + host +
                          "Content-Length: 5\r\n\r\nhello" +  //
                          "POST " + t + "/echo HTTP/1.1\r\n" + host +
                          "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
                          "HEAD " + t + "/echo HTTP/1.1\r\n" + host + "\r\n" +    //
                          "GET " + t + "/chunked HTTP/1.1\r\n" + host + "\r\n" +  //
                          "GET " + t + "/204 HTTP/1.1\r\n" + host + "\r\n" +      //
                          "CONNECT build-7:" + std::to_string(web_.port()) + " HTTP/1.1\r\n\r\n" +
                          "GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n",
                      false);
  std::string all = socks_test::readAll(fd);
  ::close(fd);
  EXPECT_TRUE(inOrder(all, {
                               "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n",
                               "\r\n\r\nGET /echo 0 ",
                               "\r\n\r\nPOST /echo 5 hello",
                               "\r\n\r\nPOST /echo 5 abcde",
                               "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n",
                               "\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n",
                               "\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n",
                               "HTTP/1.1 204 No Content\r\n",
                               "\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n",
                               "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nGET /echo 0 ",
                           }));
  EXPECT_TRUE(all.ends_with("\r\n\r\nGET /echo 0 ")) << all;
  // One connection for the requests, one for the tunnel.
  EXPECT_EQ(web_.connections(), 2);
}

TEST_F(ProxyLoop, AnAnswerLargerThanTheBoundWaitsForTheClientAndComesWhole) {
  int fd = client();
  ASSERT_GE(fd, 0);
  smallBuffer(fd, SO_RCVBUF);
  socks_test::sendAll(fd, "GET " + target() + "/big HTTP/1.1\r\nHost: build-7\r\n\r\n", false);
  // The client reads nothing: the service soon stands at a full socket.
  for (auto end = Clock::now() + 20s; !web_.bigStalledFor(500ms) && Clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(web_.bigStalledFor(500ms)) << "sent " << web_.bigSent();
  EXPECT_LT(web_.bigSent(), std::size_t{4} << 20) << "the doorway holds a bounded amount";
  std::string head;
  while (!head.ends_with("\r\n\r\n")) head += socks_test::readN(fd, 1);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  std::string body = socks_test::readN(fd, kBig);
  ASSERT_EQ(body.size(), kBig);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < kBig; ++i) wrong += body[i] != bigByte(i);
  EXPECT_EQ(wrong, 0u);
  ::close(fd);
}

TEST_F(ProxyLoop, AClientThatGoesMidAnswerEndsItsConnectionToThePeer) {
  int fd = client();
  ASSERT_GE(fd, 0);
  socks_test::sendAll(fd, "GET " + target() + "/big HTTP/1.1\r\nHost: build-7\r\n\r\n", false);
  EXPECT_EQ(socks_test::readN(fd, 1 << 20).size(), std::size_t{1} << 20);
  ::close(fd);
  for (auto end = Clock::now() + 10s; web_.ended() == 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(web_.ended(), 1);
  EXPECT_LT(web_.bigSent(), kBig);
}

}  // namespace

class ProxyLoopShortHeadTime : public ProxyLoop {
 protected:
  ProxyLoopShortHeadTime() { headTime_ = 300ms; }
};

TEST_F(ProxyLoopShortHeadTime, AClientIdleAfterAnAnswerIsClosedAndItsKeptConnectionWithIt) {
  int fd = client();
  ASSERT_GE(fd, 0);
  socks_test::sendAll(fd, "GET " + target() + "/echo HTTP/1.1\r\nHost: build-7\r\n\r\n", false);
  // The answer, then the end of the stream once the head time has passed.
  auto start = Clock::now();
  std::string all = socks_test::readAll(fd);
  EXPECT_GE(Clock::now() - start, 300ms);
  ::close(fd);
  EXPECT_TRUE(all.ends_with("\r\n\r\nGET /echo 0 ")) << all;
  for (auto end = Clock::now() + 10s; web_.ended() == 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(web_.ended(), 1);
}
