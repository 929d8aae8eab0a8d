/*
 * Turns issuer rules into text, either as aligned columns or as indented JSON. Both forms walk the
 * rules in the order given and share keysOf(), so they agree on where a rule's keys come from. The
 * table's header and data lines pass through the same row(), so a width changed there moves both.
 */
#include "control/admin/issuer_listings.h"

#include <nlohmann/json.hpp>

#include "control/base/timestamp.h"
#include "control/store/tags_column.h"

namespace control {

namespace {

using Json = nlohmann::ordered_json;

const char* keysOf(const IssuerRule& r) {
  return r.jwks.empty() ? "discovery" : "file";
}

std::string claimsText(const IssuerRule& r) {
  std::string out;
  for (const auto& [key, pattern] : r.claims) {
    out += (out.empty() ? "" : " ") + key + "=" + pattern;
  }
  return out.empty() ? "-" : out;
}

// Pads to `width` (a longer text stands whole), then two spaces.
std::string cell(const std::string& text, std::size_t width) {
  // The sizes are unsigned, so the test must come before the subtraction: 16 - 20 would wrap round
  // to a huge count. "acme" in a 16-wide cell gets 12 spaces plus the two.
  return text + std::string(text.size() < width ? width - text.size() : 0, ' ') + "  ";
}

std::string row(const std::string& name, const std::string& url, const std::string& audience,
                const std::string& keys, const std::string& ephemeral, const std::string& tags,
                const std::string& claims) {
  return cell(name, 16) + cell(url, 40) + cell(audience, 16) + cell(keys, 9) + cell(ephemeral, 9) +
         cell(tags, 16) + claims + "\n";
}

}  // namespace

std::string issuersTable(const std::vector<IssuerRule>& issuers) {
  std::string out = row("NAME", "URL", "AUDIENCE", "KEYS", "EPHEMERAL", "TAGS", "CLAIMS");
  for (const IssuerRule& r : issuers) {
    out += row(r.name, r.url, r.audience, keysOf(r), r.ephemeral ? "yes" : "no",
               r.tags.empty() ? "-" : tagsText(r.tags), claimsText(r));
  }
  return out;
}

std::string issuersJson(const std::vector<IssuerRule>& issuers) {
  Json array = Json::array();
  for (const IssuerRule& r : issuers) {
    // Made an object up front, so that a rule without claims prints {} and not null.
    Json claims = Json::object();
    for (const auto& [key, pattern] : r.claims) claims[key] = pattern;
    // The ordered JSON type keeps the fields in the order written here; a plain nlohmann::json
    // would sort them by name.
    array.push_back(Json{{"name", r.name},
                         {"url", r.url},
                         {"audience", r.audience},
                         {"keys", keysOf(r)},
                         {"claims", claims},
                         {"tags", r.tags},
                         {"ephemeral", r.ephemeral},
                         {"created", rfc3339(r.created)}});
  }
  return array.empty() ? "[]\n" : array.dump(2) + "\n";
}

}  // namespace control
