// Pieces shared by the computer's own sockets: address texts, deadlines in
// clock ticks, and name lookups. Internal to socket_conn.cpp and
// socket_listener.cpp.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <limits>
#include <string>
#include <string_view>

#include "mesh/base/text_forms.h"
#include "meshproto/result.h"

namespace mesh::sockets {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();

// "IP:PORT" (IPv6 in brackets) or a unix socket's path.
std::string sockaddrText(const sockaddr_storage& ss, socklen_t len);
std::string localText(int fd);
// The local port of a TCP socket; 0 when it has none.
int localPort(int fd);
std::string remoteText(int fd);
std::string addrinfoText(const addrinfo* ai);

// Milliseconds to wait for a deadline in ticks; -1 for none, 0 when passed.
int waitMs(Clock::rep deadline);
Clock::rep ticksOf(Clock::time_point t);

bool allDigits(std::string_view s);

struct AddrList {
  addrinfo* head = nullptr;
  AddrList() = default;
  AddrList(const AddrList&) = delete;
  AddrList& operator=(const AddrList&) = delete;
  ~AddrList() {
    if (head) freeaddrinfo(head);
  }
};

// Looks up host and port for dialling or listening (passive); the error is
// the text behind "OP tcp: ", e.g. "lookup nowhere: no such host".
meshproto::Result<> lookup(const HostPort& hp, bool passive, AddrList& out);

}  // namespace mesh::sockets
