// The node's own small JSON texts (the peer stream request and its answer,
// the state folder's node.json) and the control protocol's node record. The
// control messages themselves are defined once in meshproto/.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "meshproto/control_messages.h"
#include "meshproto/result.h"

namespace meshnet::wire {

using Json = nlohmann::json;

// A node as the control server lists it.
using NodeInfo = meshproto::NodeInfo;

// Parses one line; fails on text that is not a JSON object.
meshproto::Result<Json> parseLine(const std::string& line);
// The line's text without the newline; invalid UTF-8 replaced.
std::string dump(const Json& j);

std::string str(const Json& j, const char* key);
bool boolean(const Json& j, const char* key);
std::vector<std::string> strings(const Json& j, const char* key);

}  // namespace meshnet::wire
