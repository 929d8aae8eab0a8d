/*
 * Turns a list of endpoints into JSON text and back; an empty list is stored as "[]".
 */
#include "control/store/endpoints_column.h"

#include <nlohmann/json.hpp>

namespace control {

std::string endpointsText(const std::vector<std::string>& endpoints) {
  return nlohmann::json(endpoints).dump();
}

std::vector<std::string> endpointsOf(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value, which is not an array.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const auto& e : parsed) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace control
