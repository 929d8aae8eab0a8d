/*
 * Helpers shared by the connections and listeners: address texts, deadline arithmetic and name
 * lookup. A deadline travels as a plain tick count, with kNoDeadline for none, so that it fits an
 * atomic; ticksOf makes that form and waitMs turns it into a poll timeout. The text functions for
 * a descriptor or a lookup result all end in sockaddrText.
 */
#include "mesh/serve/socket_parts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "mesh/serve/socket_conn.h"

namespace mesh::sockets {

std::string sockaddrText(const sockaddr_storage& ss, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    // An IPv6 address has colons of its own, so the port is not simply appended as for IPv4.
    return joinHostPort(host, std::to_string(ntohs(a.sin6_port)));
  }
  if (ss.ss_family == AF_UNIX) {
    const auto& a = reinterpret_cast<const sockaddr_un&>(ss);
    // An unnamed unix socket reports a length that ends before sun_path, so n is 0 and the text
    // empty. strnlen keeps within the reported length, as the path need not end in a zero byte.
    std::size_t n =
        len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(a.sun_path, strnlen(a.sun_path, n));
  }
  return "";
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss, len);
}

// Gives 0 when the socket cannot be asked or is not an IP socket.
int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

std::string remoteText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss, len);
}

int waitMs(Clock::rep deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = Clock::time_point(Clock::duration(deadline)) - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: 0.4 ms left becomes 1. Rounding down would give 0, which callers take as a
  // deadline already passed.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Longer waits are cut to the largest int, about 24.8 days; the callers' loops then work out the
  // rest and poll again.
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                              : static_cast<int>(ms);
}

Clock::rep ticksOf(Clock::time_point t) {
  return t == Clock::time_point::max() ? kNoDeadline : t.time_since_epoch().count();
}

std::string addrinfoText(const addrinfo* ai) {
  sockaddr_storage ss{};
  std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
  return sockaddrText(ss, ai->ai_addrlen);
}

bool allDigits(std::string_view s) {
  // An empty port is not a number here, so it skips the range check in lookup and later becomes
  // "0".
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

meshproto::Result<> lookup(const HostPort& hp, bool passive, AddrList& out) {
  // The length is tested first, so stoul sees at most five digits and cannot overflow: "65535"
  // passes, "65536" does not. Service names such as "http" go on to getaddrinfo.
  if (allDigits(hp.port) && (hp.port.size() > 5 || std::stoul(hp.port) > 65535)) {
    return meshproto::fail("address " + hp.port + ": invalid port");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Matters for an empty host, passed as null: with AI_PASSIVE it gives the wildcard addresses to
  // listen on, without it the loopback ones to dial.
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  std::string port = hp.port.empty() ? "0" : hp.port;
  int rc =
      getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port.c_str(), &hints, &out.head);
  if (rc == 0) return {};
  if (rc == EAI_SERVICE) return meshproto::fail("lookup tcp/" + hp.port + ": unknown port");
  if (rc == EAI_NONAME || rc == EAI_NODATA)
    return meshproto::fail("lookup " + hp.host + ": no such host");
  // errno carries the reason only for EAI_SYSTEM; the other codes have their own texts.
  if (rc == EAI_SYSTEM) return meshproto::fail("lookup " + hp.host + ": " + sysReason(errno));
  std::string why = gai_strerror(rc);
  // The cast is needed because tolower is undefined for negative char values.
  for (char& ch : why) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return meshproto::fail("lookup " + hp.host + ": " + why);
}

}  // namespace mesh::sockets
