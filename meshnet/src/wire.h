// Messages of the control protocol and of the peer stream request, to and
// from JSON text (newline-delimited on the wire).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "identity.h"
#include "meshnet/result.h"

namespace meshnet::wire {

using Json = nlohmann::json;

// A node as the control server lists it.
struct NodeInfo {
  std::string id, name, dnsName, os;
  bool online = false;
  std::vector<std::string> addrs;  // canonical text, IPv4 first
  std::string keyHex;
  PublicKey key{};
  std::vector<std::string> endpoints;  // "IP:PORT"
};

// Parses one line; fails on text that is not a JSON object.
Result<Json> parseLine(const std::string& line);
// The line's text without the newline; invalid UTF-8 replaced.
std::string dump(const Json& j);

std::string str(const Json& j, const char* key);
bool boolean(const Json& j, const char* key);
Result<NodeInfo> node(const Json& j);
Result<std::vector<NodeInfo>> nodes(const Json& j, const char* key);
std::vector<std::string> strings(const Json& j, const char* key);

}  // namespace meshnet::wire
