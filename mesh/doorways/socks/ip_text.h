// IP addresses between their raw bytes and their text forms: IPv4 in dotted
// decimal, IPv6 as RFC 5952 writes it.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mesh::socks {

using ipv4Bytes = std::array<unsigned char, 4>;
using ipv6Bytes = std::array<unsigned char, 16>;

// "a.b.c.d", no leading zeros.
[[nodiscard]] std::string ipv4Text(std::span<const unsigned char, 4> a);

// Lower-case hex fields without leading zeros, the longest run of two or
// more zero fields (the first of equal runs) as "::". An IPv4-mapped address
// (::ffff:a.b.c.d) is written as the plain IPv4 address "a.b.c.d".
[[nodiscard]] std::string ipv6Text(std::span<const unsigned char, 16> a);

// A parsed IP literal: IPv4 dotted decimal (four parts, no leading zeros) or
// IPv6 without a zone (an IPv4 tail allowed).
struct ipLiteral {
  bool v4 = false;
  ipv4Bytes a4{};
  ipv6Bytes a6{};
};
[[nodiscard]] std::optional<ipLiteral> parseIP(std::string_view text);

// 127.0.0.0/8, ::1, or an IPv4-mapped form of a 127 address.
[[nodiscard]] bool isLoopback(const ipLiteral& ip);

}  // namespace mesh::socks
