/*
 * Resolves the host of a relay address, compares the results with the addresses of the local
 * interfaces and turns a mismatch into one line of warning text. relayAddressWarning() splits the
 * address, problem() does the lookup and decides, and the helpers reduce socket addresses to a
 * form that can be compared and printed. An empty string means "nothing to report" at both levels,
 * and no state is kept between calls. The lookup is a blocking getaddrinfo(), so the calling
 * thread waits for the resolver.
 */
#include "control/server/relay/relay_address_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "control/base/net.h"

namespace control {

namespace {

// An address without its port, as bytes of its family.
struct Ip {
  // Both members start at zero because an IPv4 address fills 4 of the 16 bytes and operator==
  // compares all 16: equal addresses need equal tails.
  int family = 0;
  unsigned char bytes[16] = {};

  bool operator==(const Ip& o) const {
    return family == o.family && std::memcmp(bytes, o.bytes, sizeof bytes) == 0;
  }
};

std::optional<Ip> ipOf(const sockaddr* sa) {
  Ip ip;
  // getifaddrs() lists interfaces without an address too, with a null ifa_addr.
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    ip.family = AF_INET;
    std::memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    ip.family = AF_INET6;
    std::memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const Ip& ip) {
  // Any IPv4 address whose first byte is 127 is loopback, not just the usual one; for IPv6 it is
  // ::1 alone.
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes, one, 16) == 0;
}

std::string text(const Ip& ip) {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip.family, ip.bytes, out, sizeof out);
  return out;
}

std::vector<Ip> interfaceAddresses() {
  std::vector<Ip> out;
  ifaddrs* all = nullptr;
  // A failure gives an empty list, and problem() then takes loopback addresses alone as this
  // computer's own.
  if (::getifaddrs(&all) != 0) return out;
  for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if (auto ip = ipOf(i->ifa_addr)) out.push_back(*ip);
  }
  ::freeifaddrs(all);
  return out;
}

std::string listed(const std::vector<Ip>& ips) {
  std::string out;
  for (const Ip& ip : ips) out += (out.empty() ? "" : ", ") + text(ip);
  return out;
}

// What is wrong with the host; empty when nothing is.
std::string problem(const HostPort& hp, bool loopbackListen) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found);
  if (rc != 0) return std::string("does not resolve here (") + ::gai_strerror(rc) + ")";
  std::vector<Ip> resolved;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto ip = ipOf(a->ai_addr);
    if (ip && std::find(resolved.begin(), resolved.end(), *ip) == resolved.end()) {
      resolved.push_back(*ip);
    }
  }
  ::freeaddrinfo(found);
  const std::vector<Ip> own = interfaceAddresses();
  bool mine = false;
  bool reachable = false;
  for (const Ip& ip : resolved) {
    bool isOwn = isLoopback(ip) || std::find(own.begin(), own.end(), ip) != own.end();
    mine = mine || isOwn;
    // One good address is enough. With a listener that is not on loopback, a host that gives a
    // loopback and an interface address sets `mine` at the first and both flags at the second, so
    // there is no warning.
    reachable = reachable || (isOwn && (loopbackListen || !isLoopback(ip)));
  }
  if (reachable) return "";
  if (!mine) return "resolves to " + listed(resolved) + ", not an address of this computer";
  return "resolves here only to loopback addresses (" + listed(resolved) +
         "), which the other servers can't reach";
}

}  // namespace

std::string relayAddressWarning(const RelayAddressUse& use) {
  auto hp = splitHostPort(use.address);
  if (!hp) return "";  // --relay-address was checked; a default is made well-formed
  std::string why = problem(*hp, use.loopbackListen);
  if (why.empty()) return "";
  return "warning: relay address " + use.address +
         (use.given ? " (--relay-address) " : " (the default: this computer's name and port) ") +
         why +
         "; the other servers of the network then can't pass on relayed traffic to the nodes "
         "of this one: start serve with --relay-address HOST:PORT, an address of this computer "
         "that the other servers reach";
}

}  // namespace control
