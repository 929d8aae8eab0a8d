/*
 * Reads, checks and writes ports, IP addresses and address-port pairs as text, without name
 * lookups or shared state. Splitting leaves the port as text, to be checked by the port parser.
 * The endpoint check is stricter and takes only a literal address with a nonzero port, while
 * canonicalIP reduces the spellings of an address to one.
 */
#include "meshproto/address_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace meshproto {

// Cuts at the last colon, so "[::1]:80" gives "::1" and "80". The host may be empty, as in ":80",
// and the port is not checked here.
Result<HostPort> splitHostPort(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    return fail("not HOST:PORT: " + text);
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{host, text.substr(colon + 1)};
}

Result<int> parsePort(std::string_view text, bool zeroMeansAny) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  // `ec` catches numbers too large for unsigned, and the range test those from 65536 up. Zero
  // passes only if the caller asks for any free port.
  if (digitsOnly && ec == std::errc() && end == text.data() + text.size() && value <= 65535 &&
      (value != 0 || zeroMeansAny)) {
    return static_cast<int>(value);
  }
  return fail("port \"" + std::string(text) + "\" is not a number from " +
              (zeroMeansAny ? "0 (any free port)" : "1") + " to 65535");
}

bool isEndpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return false;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return false;
  }
  // A leading zero is refused, so that each port has one spelling: "080" fails and "80" passes.
  // The port is known not to be empty here.
  if (port.front() == '0') return false;
  unsigned char buf[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    return inet_pton(AF_INET6, inner.c_str(), buf) == 1;
  }
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), buf) == 1;
}

// The copy gives inet_pton the terminating null that a string_view may lack. Text that is no
// address of either family gives no value.
std::optional<std::string> canonicalIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    return std::string(inet_ntop(AF_INET, buf, out, sizeof out));
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, buf)) {
      return std::string(inet_ntop(AF_INET, buf + 12, out, sizeof out));
    }
    return std::string(inet_ntop(AF_INET6, buf, out, sizeof out));
  }
  return std::nullopt;
}

// Meant for a bare address: any colon counts, so text with a port added would pass as well.
bool isIPv6(std::string_view ip) {
  return ip.find(':') != std::string_view::npos;
}

std::string joinEndpoint(std::string_view ip, int port) {
  std::string host = isIPv6(ip) ? "[" + std::string(ip) + "]" : std::string(ip);
  return host + ":" + std::to_string(port);
}

}  // namespace meshproto
