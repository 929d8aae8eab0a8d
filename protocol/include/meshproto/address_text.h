// IP addresses and endpoints as the protocol writes them: "IP" and
// "IP:PORT", IPv6 in square brackets before a port. Parsed here once; what
// passes is canonical text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace meshproto {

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
