#include "wire.h"

#include "net.h"

namespace meshnet::wire {

Result<Json> parseLine(const std::string& line) {
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("control message is not a JSON object");
  return j;
}

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool boolean(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> strings(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

Result<NodeInfo> node(const Json& j) {
  if (!j.is_object()) return fail("node record is not an object");
  NodeInfo n;
  n.id = str(j, "id");
  n.name = str(j, "name");
  n.dnsName = str(j, "dnsName");
  n.os = str(j, "os");
  n.online = boolean(j, "online");
  for (const auto& a : strings(j, "addrs")) {
    if (auto c = net::canonicalIP(a)) n.addrs.push_back(*c);
  }
  // IPv4 first, then IPv6, each in the server's order.
  std::vector<std::string> v4, v6;
  for (auto& a : n.addrs) (net::isIPv6(a) ? v6 : v4).push_back(std::move(a));
  v4.insert(v4.end(), v6.begin(), v6.end());
  n.addrs = std::move(v4);
  n.keyHex = str(j, "nodeKey");
  auto key = keyFromHex(n.keyHex);
  if (!key) return fail("node record without a valid node key");
  n.key = *key;
  n.keyHex = toHex(n.key);
  n.endpoints = strings(j, "endpoints");
  return n;
}

Result<std::vector<NodeInfo>> nodes(const Json& j, const char* key) {
  std::vector<NodeInfo> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return fail(std::string(key) + " is not a list");
  for (const auto& v : *it) {
    auto n = node(v);
    if (!n) return std::unexpected(n.error());
    out.push_back(std::move(*n));
  }
  return out;
}

}  // namespace meshnet::wire
