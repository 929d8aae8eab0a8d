// The server's UDP socket: bound to the same address and port as its TCP
// listener, non-blocking and close-on-exec, and the text of a datagram's
// source address.
#pragma once

#include <sys/socket.h>

#include <string>

#include "control/net.h"
#include "control/result.h"

namespace control {

// A UDP socket on the address the TCP listener `tcpFd` is bound to.
[[nodiscard]] Result<Fd> bindUdpBeside(int tcpFd);

// The TCP listener on HOST:PORT and its UDP socket. With port 0 the kernel's
// pick is free for TCP only: while its UDP port is taken, another is picked.
struct Listeners {
  Fd tcp;
  Fd udp;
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
