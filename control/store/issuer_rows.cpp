/*
 * Writes an issuer's claims and tags as JSON arrays and reads them back strictly: one element of
 * the wrong shape fails the whole rule.
 */
#include "control/store/issuer_rows.h"

#include <nlohmann/json.hpp>

namespace control {

using json = nlohmann::json;

std::string claimsColumn(const IssuerRule& rule) {
  // An explicit array makes a rule without claims dump as "[]"; a default json would dump as
  // "null", which readIssuerColumns rejects.
  json a = json::array();
  for (const auto& [key, pattern] : rule.claims) a.push_back({key, pattern});
  return a.dump();
}

std::string tagsColumn(const IssuerRule& rule) {
  return json(rule.tags).dump();
}

// Appends to the rule's lists, so they should start empty; a failure can leave them partly filled.
Result<void> readIssuerColumns(IssuerRule& rule, const std::string& claims,
                               const std::string& tags) {
  auto damaged = [&] { return fail("database: the issuer " + rule.name + " is damaged"); };
  json c = json::parse(claims, nullptr, false);
  json t = json::parse(tags, nullptr, false);
  if (!c.is_array() || !t.is_array()) return damaged();
  for (const json& pair : c) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return damaged();
    }
    rule.claims.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  for (const json& tag : t) {
    if (!tag.is_string()) return damaged();
    rule.tags.push_back(tag.get<std::string>());
  }
  return {};
}

}  // namespace control
