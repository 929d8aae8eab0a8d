#include "control/identity/issuer_keys.h"

#include <nlohmann/json.hpp>

namespace control {

IssuerKeys::IssuerKeys(Fetch fetch, std::chrono::milliseconds refetchGap)
    : fetch_(std::move(fetch)), gap_(refetchGap) {}

Result<std::shared_ptr<const KeySet>> IssuerKeys::keysFor(const IssuerRule& rule,
                                                          const std::string& kid) {
  std::unique_lock lock(mutex_);
  if (!rule.jwks.empty()) {
    // A stored set is made keys once per text (and again when the issuer
    // was added anew with another).
    Entry& e = entries_["stored:" + rule.name];
    if (!e.keys || e.jwks != rule.jwks) {
      auto set = parseKeySet(rule.jwks);
      if (!set) return std::unexpected(set.error());
      e.keys = std::make_shared<const KeySet>(std::move(*set));
      e.jwks = rule.jwks;
    }
    return e.keys;
  }
  Entry& e = entries_[rule.url];  // std::map: stays in place while unlocked
  for (;;) {
    const bool lacksKid = e.keys && !kid.empty() && e.keys->find(kid, "") == nullptr;
    if (e.keys && !lacksKid) return e.keys;
    if (e.fetching) {
      if (e.keys) return e.keys;  // the fetch under way is another token's business
      fetched_.wait(lock);        // the first set of this issuer
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool never = e.fetched == std::chrono::steady_clock::time_point{};
    if (!never && now - e.fetched < gap_) {
      if (e.keys) return e.keys;  // the key ID stays unknown until the gap has passed
      return fail(e.failure);
    }
    e.fetched = now;
    e.fetching = true;
    lock.unlock();
    auto set = discover(rule.url);
    lock.lock();
    e.fetching = false;
    fetched_.notify_all();
    if (!set) {
      e.failure = set.error().message;
      if (e.keys) return e.keys;  // keep what was had
      return std::unexpected(set.error());
    }
    e.keys = *set;
    return e.keys;
  }
}

Result<std::shared_ptr<const KeySet>> IssuerKeys::discover(const std::string& url) {
  std::string base = url;
  while (base.ends_with('/')) base.pop_back();
  auto config = fetch_(base + "/.well-known/openid-configuration");
  if (!config) return std::unexpected(config.error());
  auto doc = nlohmann::json::parse(*config, nullptr, false);
  if (!doc.is_object() || !doc.contains("jwks_uri") || !doc["jwks_uri"].is_string()) {
    return fail(base + "/.well-known/openid-configuration names no jwks_uri");
  }
  const std::string jwksUri = doc["jwks_uri"].get<std::string>();
  auto jwks = fetch_(jwksUri);
  if (!jwks) return std::unexpected(jwks.error());
  auto set = parseKeySet(*jwks);
  if (!set) return fail(jwksUri + ": " + set.error().message);
  return std::make_shared<const KeySet>(std::move(*set));
}

}  // namespace control
