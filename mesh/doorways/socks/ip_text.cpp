#include "mesh/doorways/socks/ip_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace mesh::socks {

namespace {

bool isMapped(std::span<const unsigned char, 16> a) {
  return std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

std::string ipv4Text(std::span<const unsigned char, 4> a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::string ipv6Text(std::span<const unsigned char, 16> a) {
  if (isMapped(a)) return ipv4Text(a.subspan<12, 4>());
  unsigned fields[8];
  for (int i = 0; i < 8; ++i) fields[i] = unsigned{a[2 * i]} << 8 | a[2 * i + 1];
  // The longest run of zero fields, at least two long; the first of equals.
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (fields[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && fields[j] == 0) ++j;
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) bestAt = -1;
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(hex, sizeof hex, "%x", fields[i]);
    out += hex;
  }
  return out;
}

std::optional<ipLiteral> parseIP(std::string_view text) {
  // inet_pton reads exactly the literal forms wanted here: four decimal parts
  // without leading zeros for IPv4, and IPv6 without a zone.
  std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  ipLiteral ip;
  if (inet_pton(AF_INET, s.c_str(), ip.a4.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.a6.data()) == 1) return ip;
  return std::nullopt;
}

bool isLoopback(const ipLiteral& ip) {
  if (ip.v4) return ip.a4[0] == 127;
  if (isMapped(ip.a6)) return ip.a6[12] == 127;
  return std::all_of(ip.a6.begin(), ip.a6.end() - 1, [](unsigned char b) { return b == 0; }) &&
         ip.a6[15] == 1;
}

}  // namespace mesh::socks
