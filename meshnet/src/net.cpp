/*
 * Wraps the socket calls that the node's connections are built on: address text to SockAddr and
 * back, name lookup, connecting under a limit, and listing the local interfaces. A connection is
 * made in two halves, startConnect and then finishConnect, with waitReady doing the waiting so
 * that a deadline or a stop request can end it. System errors come back as text in a Result.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "meshproto/address_text.h"

namespace meshnet::net {

int SockAddr::port() const {
  // Ports lie in network byte order inside the structure. A family other than IPv4 and IPv6 gives
  // 0.
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

bool SockAddr::operator==(const SockAddr& o) const {
  return len == o.len && std::memcmp(&ss, &o.ss, len) == 0;
}

// Lowers the first letter so that the text fits after a prefix: "Connection refused" becomes
// "connection refused". Text that opens with two capitals is taken for an acronym and kept.
std::string errText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// The host comes back without brackets and is not checked here; it may be empty, as in ":80".
// "[fd00::1]:80" gives "fd00::1" and 80.
meshproto::Result<std::pair<std::string, int>> splitHostPort(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos)
      return meshproto::fail("address " + std::string(text) + ": missing ']'");
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return meshproto::fail("address " + std::string(text) + ": missing port in address");
    }
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return meshproto::fail("address " + std::string(text) + ": missing port in address");
    }
    host = text.substr(0, colon);
    // In "fd00::1:80" nothing shows where the address ends and the port begins, so IPv6 needs its
    // brackets.
    if (host.find(':') != std::string_view::npos) {
      return meshproto::fail("address " + std::string(text) + ": too many colons in address");
    }
    port = text.substr(colon + 1);
  }
  int p = -1;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The number must fill the whole text: "80x" stops early, an empty port has no digits, and "-1"
  // parses but is out of range. Port 0 is accepted.
  if (ec != std::errc() || ptr != port.data() + port.size() || p < 0 || p > 65535) {
    return meshproto::fail("address " + std::string(text) + ": invalid port");
  }
  return std::pair{std::string(host), p};
}

meshproto::Result<SockAddr> parseIPPort(std::string_view text) {
  auto hp = splitHostPort(text);
  if (!hp) return std::unexpected(hp.error());
  // v4 and v6 are two views of the same storage; the family and length set below say which of them
  // is valid.
  SockAddr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  // inet_pton takes numeric addresses only, so a host name ends in the error below and no lookup
  // is made.
  if (inet_pton(AF_INET, hp->first.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(hp->second));
    a.len = sizeof(sockaddr_in);
    return a;
  }
  if (inet_pton(AF_INET6, hp->first.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(hp->second));
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return meshproto::fail("address " + std::string(text) + ": not an IP address");
}

std::string formatAddr(const SockAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(a.port());
  }
  if (a.family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(a.port());
    }
    inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(a.port());
  }
  return "";
}

// Success means only that the connect has begun. The socket is non-blocking, so finishConnect must
// run before it is used.
meshproto::Result<Fd> startConnect(const SockAddr& to) {
  Fd fd(::socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return meshproto::fail("socket: " + errText(errno));
  setNoDelay(fd.get());
  if (::connect(fd.get(), to.sa(), to.len) != 0 && errno != EINPROGRESS) {
    return meshproto::fail(errText(errno));
  }
  return fd;
}

// Returns once poll reports anything on fd, which includes errors and hang-ups, so the caller must
// still check the outcome of its own operation. A passed deadline fails even when fd is ready.
meshproto::Result<> waitReady(int fd, short events, const Limit& limit) {
  using namespace std::chrono;
  for (;;) {
    if (limit.stop.stop_requested()) return meshproto::fail("operation canceled");
    auto now = steady_clock::now();
    if (now >= limit.deadline) return meshproto::fail("i/o timeout");
    // The cast rounds down, and the added 1 makes up for it: with 0.4 ms left poll waits 1 ms
    // rather than spinning with a wait of 0.
    auto left = duration_cast<milliseconds>(limit.deadline - now).count() + 1;
    // poll does not notice a stop request, so the wait is cut into slices and the request is
    // looked at between them: within about 20 ms when a stop is possible, else 1 s at most.
    int slice = static_cast<int>(std::min<long long>(left, limit.stop.stop_possible() ? 20 : 1000));
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, slice);
    if (r < 0 && errno != EINTR) return meshproto::fail("poll: " + errText(errno));
    // A slice that ran out, or a signal, goes round again.
    if (r > 0) return {};
  }
}

meshproto::Result<> finishConnect(int fd, const Limit& limit) {
  if (auto w = waitReady(fd, POLLOUT, limit); !w) return w;
  int err = 0;
  socklen_t len = sizeof err;
  // A failed connect makes the socket writable too; SO_ERROR tells the two apart and holds the
  // reason, such as ECONNREFUSED.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return meshproto::fail(errText(err));
  return {};
}

meshproto::Result<std::vector<SockAddr>> resolveStream(const std::string& host, int port) {
  addrinfo hints{};
  // Without a socket type the lookup may list each address once for every type. The family stays
  // unset, which asks for IPv4 and IPv6 alike.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string ports = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), ports.c_str(), &hints, &res); rc != 0) {
    return meshproto::fail("lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::vector<SockAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr a;
    // Copied because freeaddrinfo releases the whole list. Duplicates are dropped and the
    // resolver's order is kept.
    std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<socklen_t>(ai->ai_addrlen);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return meshproto::fail("lookup " + host + ": no addresses");
  return out;
}

SockAddr localAddr(int fd) {
  SockAddr a;
  // Tells getsockname how much room there is; the call replaces it with the real length of the
  // address.
  a.len = sizeof a.ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.ss), &a.len);
  return a;
}

int localPort(int fd) {
  return localAddr(fd).port();
}

std::vector<std::string> interfaceEndpoints(int port, bool withIPv6) {
  std::vector<std::string> v4, v4lo, v6;
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) != 0) return {meshproto::joinEndpoint("127.0.0.1", port)};
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    // An interface may have no address at all, and then the pointer is null.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      auto& into = (i->ifa_flags & IFF_LOOPBACK) ? v4lo : v4;
      into.push_back(meshproto::joinEndpoint(buf, port));
    } else if (withIPv6 && i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      // A link-local address means nothing without its interface, and ::1 reaches only this
      // computer.
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) continue;
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      v6.push_back(meshproto::joinEndpoint(buf, port));
    }
  }
  ::freeifaddrs(ifs);
  std::vector<std::string> out;
  for (auto* list : {&v4, &v4lo, &v6}) {
    for (auto& e : *list) {
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    }
  }
  return out;
}

// Keeps the order and any duplicates, unlike interfaceEndpoints.
std::vector<std::string> givenEndpoints(const std::vector<std::string>& addrs, int port) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(meshproto::joinEndpoint(a, port));
  return out;
}

// Turns off Nagle's algorithm so that small writes leave at once. The result is ignored because
// the connection works without it, only with more delay.
void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace meshnet::net
