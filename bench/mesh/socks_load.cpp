// A load client (and its service) for the SOCKS doorway's figures.
//
//   socks_load serve PORTFILE
//       A TCP service on 127.0.0.1 (a free port, written to PORTFILE). A
//       connection whose first byte is "x" is answered "1" at once and
//       closed when the client has closed; any other is read until its end of stream, answered with
//       the byte count in decimal, and closed (so the client's half-close must travel through
//       whatever lies between).
//   socks_load bulk VIA TARGET BYTES
//       One connection carries BYTES to the service; prints the rate.
//   socks_load conns VIA TARGET THREADS SECONDS
//       THREADS clients open connections one after another for SECONDS:
//       connect, SOCKS handshake, the byte "x", read the answer "1", close.
//       (No half-close here: microsocks, the reference, does not carry one.)
//       Both the client and the service end these connections with a reset
//       (SO_LINGER 0), so that no end keeps them in TIME_WAIT: hundreds of
//       thousands of those would slow every later connect and make the
//       figures depend on the order of the runs. Prints the completed
//       connections per second.
//
// VIA is "direct" (TARGET is dialled itself) or a SOCKS5 server HOST:PORT
// (TARGET HOST:PORT is requested from it: an IPv4 literal as address type 1,
// anything else as type 3). Plain POSIX sockets, nothing of vesk-mesh.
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

struct hostPort {
  std::string host;
  int port = 0;
};

hostPort split(const std::string& s) {
  auto c = s.rfind(':');
  if (c == std::string::npos) return {};
  return {s.substr(0, c), std::atoi(s.c_str() + c + 1)};
}

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool readN(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) return out;
    out.append(buf, static_cast<std::size_t>(k));
  }
}

// Closes with a reset instead of the orderly end, leaving no TIME_WAIT.
void abortiveClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

int dialIPv4(const hostPort& hp) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(hp.port));
  std::string host = hp.host == "localhost" ? "127.0.0.1" : hp.host;
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A connection to target, through the SOCKS5 server `via` unless it is
// "direct"; -1 on any failure.
int open(const std::string& via, const hostPort& target) {
  if (via == "direct") return dialIPv4(target);
  int fd = dialIPv4(split(via));
  if (fd < 0) return -1;
  char reply[10];
  if (!sendAll(fd, "\x05\x01\x00", 3) || !readN(fd, reply, 2) || reply[0] != 5 || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  std::string req("\x05\x01\x00", 3);
  in_addr a4{};
  if (inet_pton(AF_INET, target.host.c_str(), &a4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&a4), 4);
  } else {
    req += '\x03';
    req += static_cast<char>(target.host.size());
    req += target.host;
  }
  req += static_cast<char>(target.port >> 8);
  req += static_cast<char>(target.port & 0xff);
  if (!sendAll(fd, req.data(), req.size()) || !readN(fd, reply, 10) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int serve(const char* portFile) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(l, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  {
    std::ofstream(std::string(portFile) + ".tmp") << ntohs(a.sin_port) << "\n";
    std::rename((std::string(portFile) + ".tmp").c_str(), portFile);
  }
  for (;;) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c] {
      std::vector<char> buf(1 << 16);
      unsigned long long total = 0;
      bool quick = false;
      for (;;) {
        ssize_t k = ::recv(c, buf.data(), buf.size(), 0);
        if (k <= 0) break;
        if (total == 0 && buf[0] == 'x') {
          quick = true;
          break;
        }
        total += static_cast<unsigned long long>(k);
      }
      std::string answer = quick ? "1" : std::to_string(total);
      sendAll(c, answer.data(), answer.size());
      if (quick) {
        readAll(c);  // the client closes first
        abortiveClose(c);
        return;
      }
      ::close(c);
    }).detach();
  }
}

int bulk(const std::string& via, const hostPort& target, unsigned long long bytes) {
  auto start = Clock::now();
  int fd = open(via, target);
  if (fd < 0) {
    std::fprintf(stderr, "socks_load: cannot connect\n");
    return 1;
  }
  std::vector<char> buf(1 << 16, 'b');
  for (unsigned long long left = bytes; left > 0;) {
    std::size_t n = left < buf.size() ? static_cast<std::size_t>(left) : buf.size();
    if (!sendAll(fd, buf.data(), n)) {
      std::fprintf(stderr, "socks_load: send failed\n");
      return 1;
    }
    left -= n;
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer = readAll(fd);
  ::close(fd);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (answer != std::to_string(bytes)) {
    std::fprintf(stderr, "socks_load: service counted %s of %llu bytes\n", answer.c_str(), bytes);
    return 1;
  }
  std::printf("bulk %llu bytes in %.3f s: %.1f MB/s\n", bytes, s,
              static_cast<double>(bytes) / s / 1e6);
  return 0;
}

int conns(const std::string& via, const hostPort& target, int threads, double seconds) {
  std::atomic<long> done{0}, failed{0};
  auto end = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      while (Clock::now() < end) {
        int fd = open(via, target);
        char answer = 0;
        bool ok = fd >= 0 && sendAll(fd, "x", 1) && readN(fd, &answer, 1) && answer == '1';
        if (fd >= 0) abortiveClose(fd);
        (ok ? done : failed)++;
      }
    });
  }
  for (auto& t : ts) t.join();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("conns %ld in %.3f s (%ld failed): %.1f/s\n", done.load(), s, failed.load(),
              static_cast<double>(done.load()) / s);
  return failed.load() > done.load() / 100 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve" && argc == 3) return serve(argv[2]);
  if (cmd == "bulk" && argc == 5)
    return bulk(argv[2], split(argv[3]), std::strtoull(argv[4], nullptr, 10));
  if (cmd == "conns" && argc == 6)
    return conns(argv[2], split(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
  std::fprintf(stderr,
               "usage: socks_load serve PORTFILE | bulk VIA TARGET BYTES | "
               "conns VIA TARGET THREADS SECONDS\n");
  return 2;
}
