// A load client (and its web service) for the HTTP doorway's figures.
//
//   http_load serve PORTFILE
//       A web service on 127.0.0.1 (a free port, written to PORTFILE): every
//       request head is answered "200 OK" with a 64-byte body framed by
//       Content-Length, and the connection is kept (HTTP/1.1).
//   http_load run MODE VIA TARGET CLIENTS SECONDS
//       CLIENTS clients send GET requests one after another for SECONDS,
//       each on one kept connection (a new one only when the other side ends
//       it), and read each whole answer before the next. MODE "proxy": VIA
//       is an HTTP proxy and the requests are absolute-form
//       (GET http://TARGET/); MODE "socks": VIA is a SOCKS5 server asked for
//       TARGET (by name), and the requests go through it in origin form.
//       Prints the completed requests per second.
//
// tinyproxy, the reference, ends each connection after one answer without
// saying so: a client learns it from the end of stream on its next request
// and connects anew (counted as a reconnect, not as a failure).
//
// Plain POSIX sockets, nothing of vesk-mesh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool sendAll(int fd, const std::string& s) {
  const char* p = s.data();
  std::size_t n = s.size();
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

int connectTo(const std::string& hostPort) {
  auto c = hostPort.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(hostPort.c_str() + c + 1)));
  if (inet_pton(AF_INET, hostPort.substr(0, c).c_str(), &a.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one answer (head and a Content-Length body) into `buf`, which keeps
// what came behind it; false when the connection ended or failed. Sets `ok`
// for a 200 answer (anything else counts as a failure), and
// `closing` when the answer ends its connection (Connection: close, or
// HTTP/1.0 without keep-alive).
bool readAnswer(int fd, std::string& buf, bool& closing, bool& ok) {
  char tmp[16384];
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buf.substr(0, end + 4);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::size_t length = 0;
      if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      }
      // An HTTP/1.0 answer ends its connection unless it says otherwise.
      ok = head.starts_with("http/1.1 200 ") || head.starts_with("http/1.0 200 ");
      closing = head.find("\r\nconnection: close") != std::string::npos ||
                (head.starts_with("http/1.0") &&
                 head.find("\r\nconnection: keep-alive") == std::string::npos);
      while (buf.size() < end + 4 + length) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      buf.erase(0, end + 4 + length);
      return true;
    }
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

// A SOCKS5 CONNECT to TARGET by name over fd.
bool socksConnect(int fd, const std::string& target) {
  auto c = target.rfind(':');
  std::string host = target.substr(0, c);
  int port = std::atoi(target.c_str() + c + 1);
  std::string req = std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x03", 4) +
                    static_cast<char>(host.size()) + host + static_cast<char>(port >> 8) +
                    static_cast<char>(port & 0xff);
  if (!sendAll(fd, req)) return false;
  char answer[12];
  std::size_t got = 0;
  while (got < 12) {
    ssize_t n = ::recv(fd, answer + got, 12 - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return answer[1] == 0 && answer[3] == 0;
}

int serve(const char* portFile) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(l, 1024) != 0) return 1;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::ofstream(portFile) << ntohs(a.sin_port) << "\n";
  const std::string body(64, 'x');
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  for (;;) {
    int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, answer] {
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::string buf;
      char tmp[16384];
      for (;;) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
          buf.erase(0, end + 4);
          if (!sendAll(fd, answer)) break;
          continue;
        }
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }).detach();
  }
}

int run(const std::string& mode, const std::string& via, const std::string& target, int clients,
        double seconds) {
  const bool proxy = mode == "proxy";
  const std::string request =
      proxy ? "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n"
            : "GET / HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  std::atomic<long> done{0}, failed{0}, reconnects{0};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      int fd = -1;
      long served = 0;  // answers on this connection
      std::string buf;
      while (Clock::now() < end) {
        if (fd < 0) {
          fd = connectTo(via);
          buf.clear();
          served = 0;
          if (fd >= 0 && !proxy && !socksConnect(fd, target)) {
            ::close(fd);
            fd = -1;
          }
          if (fd < 0) {
            ++failed;
            continue;
          }
        }
        bool closing = false, ok = false;
        if (!sendAll(fd, request) || !readAnswer(fd, buf, closing, ok)) {
          ++(served > 0 ? reconnects : failed);
          ::close(fd);
          fd = -1;
          continue;
        }
        ++(ok ? done : failed);
        ++served;
        if (closing) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  std::printf("requests %ld in %.1f s (%ld reconnects, %ld failed): %.0f/s\n", done.load(), seconds,
              reconnects.load(), failed.load(), static_cast<double>(done.load()) / seconds);
  return done.load() > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return serve(argv[2]);
  if (argc == 7 && std::string(argv[1]) == "run") {
    return run(argv[2], argv[3], argv[4], std::atoi(argv[5]), std::atof(argv[6]));
  }
  std::fprintf(stderr,
               "usage: http_load serve PORTFILE | run proxy|socks VIA TARGET CLIENTS SECONDS\n");
  return 2;
}
