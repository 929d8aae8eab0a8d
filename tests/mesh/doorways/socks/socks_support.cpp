#include "socks_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "mesh/base/text_forms.h"
#include "mesh/doorways/socks/ip_text.h"
#include "mesh/serve/socket_conn.h"

namespace socks_test {

void recorder::log(const std::string& line) {
  std::lock_guard lock(m);
  logs.push_back(line);
  cv.notify_all();
}

std::vector<std::string> recorder::waitLogs(std::size_t n) {
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(10), [&] { return logs.size() >= n; });
  return logs;
}

std::vector<std::string> recorder::dialed() {
  std::lock_guard lock(m);
  return dials;
}

namespace {

void serveEcho(int c) {
  char buf[65536];
  for (;;) {
    ssize_t k = ::recv(c, buf, sizeof buf, 0);
    if (k <= 0) break;
    sendAll(c, std::string_view(buf, static_cast<std::size_t>(k)), false);
  }
  ::shutdown(c, SHUT_WR);
  readAll(c);
}

void serveHttp(int c) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t k = ::recv(c, buf, sizeof buf, 0);
    if (k <= 0) return;
    got.append(buf, static_cast<std::size_t>(k));
  }
  sendAll(c,
          "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
          "through the doorway\n",
          true);
  readAll(c);
}

}  // namespace

loopbackService::loopbackService(kind k, const std::string& ip) {
  bool v6 = ip.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 64) != 0) {
    ADD_FAILURE() << "cannot listen on " << ip << ": " << std::strerror(errno);
    return;
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  accepter_ = std::jthread([this, k](std::stop_token stop) {
    std::vector<std::jthread> served;
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      served.emplace_back([this, c, k] {
        if (k == echo) serveEcho(c);
        if (k == http) serveHttp(c);
        if (k == greeter) {
          sendAll(c, "hello", true);
          std::string got = readAll(c);
          std::lock_guard lock(m_);
          received_ += got;
          cv_.notify_all();
        }
        ::close(c);
      });
    }
  });
}

std::string loopbackService::received(const std::string& want) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_ == want; });
  return received_;
}

loopbackService::~loopbackService() {
  accepter_.request_stop();
  if (accepter_.joinable()) accepter_.join();
  if (fd_ >= 0) ::close(fd_);
}

int connectTo(const std::string& ip, int port) {
  bool v6 = ip.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, std::string_view b, bool halfClose) {
  while (!b.empty()) {
    ssize_t k = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (k <= 0) break;
    b.remove_prefix(static_cast<std::size_t>(k));
  }
  if (halfClose) ::shutdown(fd, SHUT_WR);
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) return out;
    out.append(buf, static_cast<std::size_t>(k));
  }
}

std::string readN(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) break;
    out.append(buf, static_cast<std::size_t>(k));
  }
  return out;
}

std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int x : b) out += static_cast<char>(x);
  return out;
}

doorway::doorway(mesh::SocksSettings settings) {
  auto l = mesh::listenTCP("127.0.0.1:0");
  if (!l) {
    ADD_FAILURE() << l.error().message;
    return;
  }
  listener_ = std::move(*l);
  auto hp = mesh::splitHostPort(listener_->addr());
  port_ = hp ? std::stoi(hp->port) : 0;
  settings.log = [rec = rec_](const std::string& line) { rec->log(line); };
  mesh::DialFunc dial = [rec = rec_](
                            const meshnet::Limit& limit, const std::string& host,
                            const std::string& port) -> meshproto::Result<meshnet::ConnPtr> {
    std::chrono::milliseconds delay;
    bool waitForLimit;
    {
      std::lock_guard lock(rec->m);
      rec->dials.push_back(host + "|" + port);
      delay = rec->dialDelay;
      waitForLimit = rec->dialWaitsForLimit;
    }
    std::this_thread::sleep_for(delay);
    if (waitForLimit) {
      while (!limit.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return meshproto::fail(limit.stop.stop_requested() ? "operation canceled" : "i/o timeout");
    }
    std::string lower = host;
    std::ranges::transform(lower, lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::string address;
    if (lower == "build-7")
      address = "127.0.0.1";
    else if (host.starts_with("127.") || host == "::1")
      address = host;
    else if (mesh::socks::parseIP(host))  // a mesh address: no test traffic leaves loopback
      return meshproto::fail("dial tcp " + host + ": no route to host");
    else
      return meshproto::fail("no computer named " + mesh::quote(host) + " on this network");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit.deadline - std::chrono::steady_clock::now());
    return mesh::dialTCP(mesh::joinHostPort(address, port), left);
  };
  server_ = std::thread(mesh::serveSocks, stop_.get_token(), listener_, std::move(dial),
                        std::move(settings));
}

doorway::~doorway() {
  stop_.request_stop();
  if (listener_) listener_->close();
  if (server_.joinable()) server_.join();
}

ran run(const std::string& command) {
  ran r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace socks_test
