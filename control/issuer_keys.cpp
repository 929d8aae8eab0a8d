/*
 * Hands out key sets per issuer and caches them in `entries_`. Two locks divide the work: `mutex_`
 * covers only the map lookup in `entry`, and each entry's own lock, `fetching`, covers its
 * contents and is held through `discover`. A slow issuer thus holds up its own callers but not
 * those of others.
 */
#include "control/issuer_keys.h"

#include <nlohmann/json.hpp>

namespace control {

IssuerKeys::IssuerKeys(Fetch fetch, std::chrono::milliseconds refetchGap)
    : fetch_(std::move(fetch)), gap_(refetchGap) {}

// The shared pointer lets the caller go on with the entry after `mutex_` is released.
std::shared_ptr<IssuerKeys::Entry> IssuerKeys::entry(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& e = entries_[key];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

Result<std::shared_ptr<const KeySet>> IssuerKeys::keysFor(const IssuerRule& rule,
                                                          const std::string& kid) {
  if (!rule.jwks.empty()) {
    // A stored set is made keys once per text (and again when the issuer
    // was added anew with another).
    auto e = entry("stored:" + rule.name);
    std::lock_guard lock(e->fetching);
    if (!e->keys || e->jwks != rule.jwks) {
      auto set = parseKeySet(rule.jwks);
      if (!set) return std::unexpected(set.error());
      e->keys = std::make_shared<const KeySet>(std::move(*set));
      e->jwks = rule.jwks;
    }
    return e->keys;
  }
  auto e = entry(rule.url);
  std::lock_guard lock(e->fetching);
  const auto now = std::chrono::steady_clock::now();
  const bool never = e->fetched == std::chrono::steady_clock::time_point{};
  // Only a named key ID can be lacking; a token without one takes the kept set as it is.
  const bool lacksKid = e->keys && e->keys->find(kid, "") == nullptr && !kid.empty();
  if (e->keys && !lacksKid) return e->keys;
  // With a gap of 60 s and a fetch at 0, an unknown key ID at 30 gets the kept set, and one at 60
  // fetches again.
  if (!never && now - e->fetched < gap_) {
    if (e->keys) return e->keys;  // the token's key ID stays unknown until the gap passed
    return fail("the last fetch failed less than a refetch gap ago");
  }
  // Set before the fetch, so that a failed one also starts the gap.
  e->fetched = now;
  auto set = discover(rule.url);
  if (!set) {
    if (e->keys) return e->keys;  // keep what was had
    return std::unexpected(set.error());
  }
  e->keys = *set;
  return e->keys;
}

Result<std::shared_ptr<const KeySet>> IssuerKeys::discover(const std::string& url) {
  std::string base = url;
  while (base.ends_with('/')) base.pop_back();
  auto config = fetch_(base + "/.well-known/openid-configuration");
  if (!config) return std::unexpected(config.error());
  // Parsed without exceptions: bad JSON gives a value that is not an object, which the next test
  // refuses.
  auto doc = nlohmann::json::parse(*config, nullptr, false);
  if (!doc.is_object() || !doc.contains("jwks_uri") || !doc["jwks_uri"].is_string()) {
    return fail(base + "/.well-known/openid-configuration names no jwks_uri");
  }
  auto jwks = fetch_(doc["jwks_uri"].get<std::string>());
  if (!jwks) return std::unexpected(jwks.error());
  auto set = parseKeySet(*jwks);
  if (!set) return fail(doc["jwks_uri"].get<std::string>() + ": " + set.error().message);
  return std::make_shared<const KeySet>(std::move(*set));
}

}  // namespace control
