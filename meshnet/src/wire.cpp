/*
 * Parses and prints one-line JSON; the getters turn a missing or mistyped field into an empty
 * string, false or an empty list, so callers cannot tell absent from empty.
 */
#include "wire.h"

namespace meshnet::wire {

meshproto::Result<Json> parseLine(const std::string& line) {
  // With exceptions off, bad text comes back as a discarded value.
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return meshproto::fail("control message is not a JSON object");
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
    // Other elements are dropped: ["a",1,"b"] gives "a" and "b".
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace meshnet::wire
