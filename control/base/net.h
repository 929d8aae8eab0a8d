// Sockets of the computer's own network stack, as the server uses them:
// listeners (TCP and unix) and non-blocking accepted connections. Every
// returned descriptor is close-on-exec and owned by the caller.
#pragma once

#include <chrono>
#include <string>

#include "control/base/result.h"
#include "meshproto/address_text.h"
#include "meshproto/fd.h"
#include "meshproto/tcp_listen.h"

namespace control {

using meshproto::Fd;

// "HOST:PORT" or "[IPv6]:PORT".
using meshproto::HostPort;
using meshproto::splitHostPort;

// True for "localhost" and literal loopback addresses (127.0.0.0/8, ::1).
[[nodiscard]] bool isLoopbackHost(const std::string& host);

// A non-blocking TCP listener on HOST:PORT (port 0 picks a free one).
using meshproto::listenTcp;
// The address a socket is bound to, as "HOST:PORT" ("[IPv6]:PORT").
[[nodiscard]] std::string localAddress(int fd);
// A non-blocking unix stream listener at path, mode 0600. An existing file at
// path is replaced unless a server answers on it (then this fails).
[[nodiscard]] Result<Fd> listenUnix(const std::string& path);
// Sends small writes at once instead of holding them for the peer's
// acknowledgement: the lines and relay frames go both ways in small pieces.
void noDelayTcp(int fd);
// TCP keep-alives on a connection that carries no lines to notice a dead
// peer by: the peer counts as gone after about `deadAfter` of silence.
void keepAliveTcp(int fd, std::chrono::milliseconds deadAfter);
// Connects to the unix socket at path and writes text; for pokes.
[[nodiscard]] Result<void> sendUnix(const std::string& path, const std::string& text);

}  // namespace control
