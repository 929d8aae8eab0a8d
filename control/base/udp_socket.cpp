/*
 * Opens the server's TCP listener together with the UDP sockets beside it, and turns a datagram's
 * source address into the protocol's form. listenTcpAndUdp binds TCP first and hands that
 * descriptor to bindUdpBeside, which asks the kernel for the address really bound, so the UDP
 * sockets follow even a port the kernel picked.
 */
#include "control/base/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace control {

Result<Fd> bindUdpBeside(int tcpFd, int portOffset) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(tcpFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fail(std::string("udp: ") + std::strerror(errno));
  }
  if (portOffset != 0) {
    auto* port = ss.ss_family == AF_INET6 ? &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : &reinterpret_cast<sockaddr_in*>(&ss)->sin_port;
    // The sum is made in int, so 65535 plus 1 gives 65536 and is refused below instead of wrapping
    // to port 0.
    int next = ntohs(*port) + portOffset;
    if (next < 1 || next > 65535) return fail("udp: no port after " + std::to_string(ntohs(*port)));
    *port = htons(static_cast<std::uint16_t>(next));
  }
  Fd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(std::string("udp: ") + std::strerror(errno));
  if (ss.ss_family == AF_INET6) {
    // As the TCP listener: an unspecified IPv6 address takes IPv4 too.
    int zero = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return fail(std::string("udp port of the listener: ") + std::strerror(errno));
  }
  return fd;
}

Result<Listeners> listenTcpAndUdp(const std::string& hostPort) {
  constexpr int kPicks = 32;
  auto hp = splitHostPort(hostPort);
  bool anyPort = hp && hp->port == "0";
  // Only port 0 is retried, up to kPicks times; a given port returns in the first pass. The last
  // pick accepts a missing mapping port, but a missing main UDP port is an error.
  for (int pick = 1;; ++pick) {
    auto tcp = listenTcp(hostPort);
    if (!tcp) return std::unexpected(tcp.error());
    auto udp = bindUdpBeside(tcp->get());
    if (udp) {
      auto mapping = bindUdpBeside(tcp->get(), kMappingPortOffset);
      if (mapping) return Listeners{std::move(*tcp), std::move(*udp), std::move(*mapping)};
      if (!anyPort || pick == kPicks) return Listeners{std::move(*tcp), std::move(*udp), Fd()};
      continue;
    }
    if (!anyPort || pick == kPicks) return std::unexpected(udp.error());
  }
}

SourceAddress sourceAddressOf(const sockaddr_storage& ss) {
  SourceAddress s;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    s.port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      std::memcpy(s.addr, &a->sin6_addr.s6_addr[12], 4);
    } else {
      s.family = 6;
      std::memcpy(s.addr, &a->sin6_addr, 16);
    }
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    s.port = ntohs(a->sin_port);
    std::memcpy(s.addr, &a->sin_addr, 4);
  }
  inet_ntop(s.family == 6 ? AF_INET6 : AF_INET, s.addr, text, sizeof text);
  s.ip = text;
  return s;
}

}  // namespace control
