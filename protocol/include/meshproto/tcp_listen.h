// A TCP listener of the computer's own network stack, as the metrics
// listeners take it.
#pragma once

#include <string>

#include "meshproto/fd.h"
#include "meshproto/result.h"

namespace meshproto {

// A non-blocking, close-on-exec TCP listener on HOST:PORT ("[IPv6]:PORT";
// port 0 picks a free one).
[[nodiscard]] Result<Fd> listenTcp(const std::string& hostPort);

}  // namespace meshproto
