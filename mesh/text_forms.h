// Exact text forms of messages: %q, the HOST:PORT splitter and joiner, and
// address texts.
#pragma once

#include <string>
#include <string_view>

#include "meshnet/result.h"

namespace mesh {

std::string quote(std::string_view text);  // %q

struct HostPort {
  std::string host;
  std::string port;
};
meshnet::Result<HostPort> splitHostPort(std::string_view text);
std::string joinHostPort(std::string_view host, std::string_view port);

// True for an IPv4 dotted-decimal literal or an IPv6 literal without a zone.
bool isIPLiteral(std::string_view text);

}  // namespace mesh
