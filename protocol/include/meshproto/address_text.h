// IP addresses and endpoints as the protocol writes them: "IP" and
// "IP:PORT", IPv6 in square brackets before a port. Parsed here once; what
// passes is canonical text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "meshproto/result.h"

namespace meshproto {

// A port number as people write it in options, variables and settings:
// decimal digits only, from 1 to 65535, or 0 as well when `zeroMeansAny` (a
// listener that takes any free port). Nothing wraps and no service name is
// looked up. The error reads "port "TEXT" is not a number from 1 to 65535"
// (or "from 0 (any free port) to 65535").
[[nodiscard]] Result<int> parsePort(std::string_view text, bool zeroMeansAny = false);

// The two halves of "HOST:PORT" or "[IPv6]:PORT" as text, split at the last
// colon; neither is checked further (HOST may be empty, PORT not).
struct HostPort {
  std::string host;  // without brackets
  std::string port;
};
[[nodiscard]] Result<HostPort> splitHostPort(const std::string& text);

// True when the text is "IP:PORT" with a literal IPv4 address, or
// "[IPv6]:PORT", and a port from 1 to 65535 without leading zeros.
[[nodiscard]] bool isEndpoint(std::string_view text);
// The canonical text of an IP literal (IPv6 without brackets; an IPv4-mapped
// IPv6 address as IPv4), or nothing.
[[nodiscard]] std::optional<std::string> canonicalIP(std::string_view text);
[[nodiscard]] bool isIPv6(std::string_view ip);
// "IP:PORT" of a canonical IP text and a port.
[[nodiscard]] std::string joinEndpoint(std::string_view ip, int port);

}  // namespace meshproto
