/*
 * Sorts endpoints by parsing the host part into a binary address and testing its value, so that
 * different spellings of one address are treated alike. Text that does not parse counts as neither
 * loopback nor unspecified.
 */
#include "control/server/endpoint_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace control {

bool isLoopbackOrUnspecified(std::string_view endpoint) {
  // The last colon ends the host, as IPv6 text has colons of its own: "[::1]:80" gives "[::1]".
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr a{};
    if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
    return a.s6_addr[12] == 127 ||
           (a.s6_addr[12] == 0 && a.s6_addr[13] == 0 && a.s6_addr[14] == 0 && a.s6_addr[15] == 0);
  }
  std::string h(host);
  in_addr a{};
  if (inet_pton(AF_INET, h.c_str(), &a) != 1) return false;
  std::uint32_t v = ntohl(a.s_addr);
  return (v >> 24) == 127 || v == 0;
}

std::vector<std::string> allowedEndpoints(std::vector<std::string> endpoints, bool allowLoopback,
                                          std::vector<std::string>& refused) {
  if (allowLoopback) return endpoints;
  std::vector<std::string> out;
  for (std::string& e : endpoints) {
    if (isLoopbackOrUnspecified(e)) {
      refused.push_back(std::move(e));
    } else {
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace control
