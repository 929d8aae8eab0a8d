/*
 * Renders join keys and nodes for people, as fixed-width columns, and for programs, as JSON. The
 * table functions print each line through format() and show a missing value as "-" or "never",
 * while the JSON ones use null for a missing time or address. Nothing here reads the clock: the
 * caller passes `now`, and both key listings hand it to joinKeyState(), so they show the same
 * state for the same moment.
 */
#include "control/admin/listings.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "control/base/timestamp.h"
#include "control/store/tags_column.h"

namespace control {

namespace {

using Json = nlohmann::ordered_json;

// Runs snprintf twice: once without a buffer to learn the length, then into a string of that size,
// so a long name or tag list is not cut. The arguments travel as C varargs, so pass c_str() rather
// than a std::string, and cast integers to the type the format names.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(static_cast<std::size_t>(n), '\0');
  // The extra byte is snprintf's closing NUL, which lands on the string's own terminator.
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

// Zero means "not set" for the times passed here; printed as a time it would read as 1970.
Json timeOrNull(std::int64_t unixSeconds) {
  return unixSeconds == 0 ? Json(nullptr) : Json(rfc3339(unixSeconds));
}

Json textOrNull(const std::string& text) {
  return text.empty() ? Json(nullptr) : Json(text);
}

std::string tagsColumn(const std::vector<std::string>& tags) {
  return tags.empty() ? "-" : tagsText(tags);
}

std::string arrayText(const Json& array) {
  return array.empty() ? "[]\n" : array.dump(2) + "\n";
}

}  // namespace

// The order of the tests decides which state wins when several hold. A one-use key with one use
// and expiresAt 1000 is "used" at 999 and "expired" at 1000, since the expiry second itself
// already counts as expired; once revoked it is "revoked" at any time.
std::string joinKeyState(const JoinKeyInfo& key, std::int64_t now) {
  if (key.revoked != 0) return "revoked";
  if (key.kind.expiresAt != 0 && now >= key.kind.expiresAt) return "expired";
  if (!key.kind.reusable && key.uses > 0) return "used";
  return "usable";
}

std::string keysTable(const std::vector<JoinKeyInfo>& keys, std::int64_t now) {
  std::string out = format("%-12s  %-18s  %-4s  %-20s  %-20s  %-7s  %s\n", "ID", "KIND", "USES",
                           "CREATED", "EXPIRES", "STATE", "TAGS");
  for (const JoinKeyInfo& k : keys) {
    std::string kindText = k.kind.reusable ? "reusable" : "one-use";
    // The longest text, "reusable,ephemeral", has 18 characters, which is the width of the KIND
    // column.
    if (k.kind.ephemeral) kindText += ",ephemeral";
    // The strings made by rfc3339() and the other helpers live until this whole statement ends, so
    // their c_str() pointers stay valid during the call. Don't move such a pointer into a variable
    // of its own.
    out += format("%-12s  %-18s  %-4lld  %-20s  %-20s  %-7s  %s\n", k.id.c_str(), kindText.c_str(),
                  static_cast<long long>(k.uses), rfc3339(k.created).c_str(),
                  k.kind.expiresAt == 0 ? "never" : rfc3339(k.kind.expiresAt).c_str(),
                  joinKeyState(k, now).c_str(), tagsColumn(k.kind.tags).c_str());
  }
  return out;
}

std::string keysJson(const std::vector<JoinKeyInfo>& keys, std::int64_t now) {
  Json array = Json::array();
  for (const JoinKeyInfo& k : keys) {
    array.push_back(Json{{"id", k.id},
                         {"reusable", k.kind.reusable},
                         {"ephemeral", k.kind.ephemeral},
                         {"uses", k.uses},
                         {"created", rfc3339(k.created)},
                         {"expires", timeOrNull(k.kind.expiresAt)},
                         {"revoked", timeOrNull(k.revoked)},
                         {"state", joinKeyState(k, now)},
                         {"tags", k.kind.tags}});
  }
  return arrayText(array);
}

std::string nodesTable(const std::vector<NodeListing>& nodes) {
  std::string out = format("%-12s  %-24s  %-15s  %-39s  %-6s  %-7s  %-20s  %-20s  %s\n", "ID",
                           "NAME",
                           "IPV4", "IPV6", "ONLINE", "PENDING", "LAST SEEN", "KEY EXPIRES", "TAGS");
  for (const NodeListing& l : nodes) {
    const NodeRecord& n = l.record;
    // Being online takes precedence over a stored time, so an old lastSeen is not shown for a
    // connected node.
    std::string seen = l.online ? "now" : l.lastSeen != 0 ? rfc3339(l.lastSeen) : "-";
    // A pending node shows the name it asks for, and no addresses yet.
    std::string expires = l.keyExpires != 0 ? rfc3339(l.keyExpires) : "-";
    // The address columns fit the longest plain forms, 15 characters for IPv4 and 39 for IPv6.
    // Keep this format in step with the header's.
    out += format("%-12s  %-24s  %-15s  %-39s  %-6s  %-7s  %-20s  %-20s  %s\n", n.id.c_str(),
                  n.name.c_str(), n.pending ? "-" : n.ipv4.c_str(),
                  n.pending ? "-" : n.ipv6.c_str(), l.online ? "yes" : "no",
                  n.pending ? "yes" : "no", seen.c_str(), expires.c_str(),
                  tagsColumn(n.tags).c_str());
  }
  return out;
}

std::string nodesJson(const std::vector<NodeListing>& nodes, std::int64_t now) {
  Json array = Json::array();
  for (const NodeListing& l : nodes) {
    const NodeRecord& n = l.record;
    // A pending node's addresses become null even if the record holds some. The name stays, as in
    // the table.
    array.push_back(Json{{"id", n.id},
                         {"name", n.name},
                         {"ipv4", textOrNull(n.pending ? "" : n.ipv4)},
                         {"ipv6", textOrNull(n.pending ? "" : n.ipv6)},
                         {"online", l.online},
                         {"pending", n.pending},
                         {"ephemeral", n.ephemeral},
                         {"last_seen", timeOrNull(l.online ? now : l.lastSeen)},
                         {"key_expires", timeOrNull(l.keyExpires)},
                         {"tags", n.tags}});
  }
  return arrayText(array);
}

}  // namespace control
