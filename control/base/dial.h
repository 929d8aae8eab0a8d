// Outgoing TCP connections of the server (its links to the network's other
// servers): started without blocking, finished when the socket turns
// writable. Every returned descriptor is close-on-exec and owned by the
// caller.
#pragma once

#include <string>

#include "control/base/net.h"
#include "control/base/result.h"

namespace control {

// Starts a non-blocking connection to "IP:PORT" ("[IPv6]:PORT"); names are
// not looked up here, so nothing waits on DNS.
[[nodiscard]] Result<Fd> startDial(const std::string& hostPort);
// The outcome of a connection that startDial() began, once writable.
[[nodiscard]] Result<void> dialOutcome(int fd);

}  // namespace control
