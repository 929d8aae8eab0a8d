/*
 * Turns a socket address into a text key and bounds what that key may hold at once or do over
 * time. SourceCounts derives the wider IPv6 prefixes from the key on both take and release, so
 * each successful take needs one release with the same key. SourceRates is separate: one bucket
 * per key, prefixes not considered.
 */
#include "control/server/source_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace control {

std::string sourceOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    return text;
  }
  if (address.ss_family != AF_INET6) return "local";
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(&address);
  if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr)) {
    inet_ntop(AF_INET, &sa->sin6_addr.s6_addr[12], text, sizeof text);
    return text;
  }
  in6_addr prefix = sa->sin6_addr;
  std::memset(&prefix.s6_addr[8], 0, 8);
  inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return std::string(text) + "/64";
}

std::vector<std::string> widerPrefixes(const std::string& source) {
  if (!source.ends_with("/64")) return {};
  in6_addr address{};
  if (inet_pton(AF_INET6, source.substr(0, source.size() - 3).c_str(), &address) != 1) return {};
  std::vector<std::string> out;
  for (int bits : {56, 48}) {
    in6_addr prefix = address;
    // For 56 bits, bytes 7 to 15 are cleared: 2001:db8:1:2::/64 becomes 2001:db8:1::/56.
    std::memset(&prefix.s6_addr[bits / 8], 0, static_cast<std::size_t>(16 - bits / 8));
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &prefix, text, sizeof text);
    out.push_back(std::string(text) + "/" + std::to_string(bits));
  }
  return out;
}

std::size_t SourceCounts::of(const std::string& sourceOrPrefix) const {
  auto it = counts_.find(sourceOrPrefix);
  return it == counts_.end() ? 0 : it->second;
}

bool SourceCounts::take(const std::string& source) {
  if (of(source) >= bounds_.perSource) return false;
  const std::vector<std::string> wider = widerPrefixes(source);
  // In the order widerPrefixes returns, /56 then /48.
  const std::size_t widerBounds[] = {bounds_.per56, bounds_.per48};
  for (std::size_t i = 0; i < wider.size(); ++i) {
    if (of(wider[i]) >= widerBounds[i]) return false;
  }
  ++counts_[source];
  for (const std::string& prefix : wider) ++counts_[prefix];
  return true;
}

void SourceCounts::release(const std::string& source) {
  auto drop = [&](const std::string& key) {
    auto it = counts_.find(key);
    if (it == counts_.end()) return;
    if (--it->second == 0) counts_.erase(it);
  };
  drop(source);
  for (const std::string& prefix : widerPrefixes(source)) drop(prefix);
}

// A burst of 10 per 2000 ms gives 5 tokens a second; a period below 1 ms counts as 1, which avoids
// dividing by zero.
SourceRates::SourceRates(std::size_t burst, std::chrono::milliseconds period)
    : burst_(static_cast<double>(burst)),
      perSecond_(burst_ * 1000.0 /
                 static_cast<double>(std::max<std::chrono::milliseconds::rep>(1, period.count()))) {
}

bool SourceRates::take(const std::string& source, Clock::time_point now) {
  auto it = buckets_.try_emplace(source, burst_, perSecond_, now).first;
  return it->second.take(now);
}

void SourceRates::prune(Clock::time_point now) {
  // A full bucket equals a new one, so forgetting it changes no answer.
  std::erase_if(buckets_, [&](const auto& entry) { return entry.second.full(now); });
}

}  // namespace control
