// The server's UDP socket: bound to the same address and port as its TCP
// listener, non-blocking and close-on-exec, and the text of a datagram's
// source address.
#pragma once

#include <sys/socket.h>

#include <string>

#include "control/base/net.h"
#include "control/base/result.h"

namespace control {

// A UDP socket on the address the TCP listener `tcpFd` is bound to, on its
// port plus `portOffset`.
[[nodiscard]] Result<Fd> bindUdpBeside(int tcpFd, int portOffset = 0);

// The port after the listener's, where the server answers probes as well: a
// node that compares the two public ports it is seen at learns whether its
// NAT keeps one port for every destination.
inline constexpr int kMappingPortOffset = 1;

// The TCP listener on HOST:PORT and its UDP socket. With port 0 the kernel's
// pick is free for TCP only: while its UDP port is taken, another is picked.
// udpMapping is the UDP socket on the port after it; with a port given, one
// taken there leaves it invalid (the server goes without), with port 0
// another pick is made.
struct Listeners {
  Fd tcp;
  Fd udp;
  Fd udpMapping;
};
[[nodiscard]] Result<Listeners> listenTcpAndUdp(const std::string& hostPort);

// A datagram's source as the protocol writes it: family 4 or 6 (IPv4-mapped
// IPv6 addresses as IPv4), the address bytes, the port, and "IP" text.
struct SourceAddress {
  int family = 4;
  unsigned char addr[16] = {};
  unsigned short port = 0;
  std::string ip;
};
[[nodiscard]] SourceAddress sourceAddressOf(const sockaddr_storage& ss);

}  // namespace control
