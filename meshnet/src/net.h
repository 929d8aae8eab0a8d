// The computer's own sockets as the node uses them: addresses in text form,
// nonblocking connects, waiting for readiness under a limit, and the
// addresses of the network interfaces.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "meshnet/limit.h"
#include "meshproto/fd.h"
#include "meshproto/result.h"

namespace meshnet::net {

// An owned file descriptor, closed on destruction.
using meshproto::Fd;

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  int family() const { return ss.ss_family; }
  int port() const;
  bool operator==(const SockAddr& o) const;
};

// The system's message for errno e, starting in lower case
// ("connection refused").
std::string errText(int e);

// "IP:PORT" (IPv6 in square brackets), numeric only.
meshproto::Result<SockAddr> parseIPPort(std::string_view text);
// "HOST:PORT" split; the host keeps no brackets.
meshproto::Result<std::pair<std::string, int>> splitHostPort(std::string_view text);
std::string formatAddr(const SockAddr& a);

// Starts a nonblocking connect; the socket is nonblocking and close-on-exec.
meshproto::Result<Fd> startConnect(const SockAddr& to);
// Waits for a started connect to finish; the error names the cause
// ("connection refused", "i/o timeout", "operation canceled").
meshproto::Result<> finishConnect(int fd, const Limit& limit);
// Every address of host (a name or an IP literal), IPv4 and IPv6, in the
// order the system prefers, each once, with port.
meshproto::Result<std::vector<SockAddr>> resolveStream(const std::string& host, int port);

// Waits until fd is ready for events (POLLIN/POLLOUT) or the limit ends.
// The stop token is looked at every few milliseconds.
meshproto::Result<> waitReady(int fd, short events, const Limit& limit);

int localPort(int fd);
SockAddr localAddr(int fd);

// "IP:PORT" of every up interface address with the given port: IPv4 first
// (loopback last), then IPv6 addresses that are not link-local.
std::vector<std::string> interfaceEndpoints(int port, bool withIPv6);
// "IP:PORT" for each of the given addresses, in their order.
std::vector<std::string> givenEndpoints(const std::vector<std::string>& addrs, int port);

void setNoDelay(int fd);

}  // namespace meshnet::net
