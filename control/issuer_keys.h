// The key sets of a server's issuers, shared by its store workers. An
// issuer added with a key set has that one; any other's is found through
// URL/.well-known/openid-configuration and its `jwks_uri`, kept, and fetched
// again when a token names a key ID the kept set lacks, at most once per
// refetch gap (a minute by default). Safe from any thread; a fetch blocks
// the caller, and the callers of the same issuer wait for it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "control/jwk.h"
#include "control/result.h"
#include "control/store.h"

namespace control {

class IssuerKeys {
 public:
  // GETs a URL and gives the body (httpsGet; tests give their own).
  using Fetch = std::function<Result<std::string>(const std::string& url)>;

  explicit IssuerKeys(Fetch fetch, std::chrono::milliseconds refetchGap = std::chrono::minutes(1));

  // The key set to check a token naming `kid` with (the shape of
  // IssuerKeySource).
  [[nodiscard]] Result<std::shared_ptr<const KeySet>> keysFor(const IssuerRule& rule,
                                                              const std::string& kid);

 private:
  struct Entry {
    std::mutex fetching;                              // held while this issuer's set is fetched
    std::shared_ptr<const KeySet> keys;               // under fetching
    std::string jwks;                                 // the text `keys` was made from (stored sets)
    std::chrono::steady_clock::time_point fetched{};  // under fetching; epoch: never
  };
  [[nodiscard]] Result<std::shared_ptr<const KeySet>> discover(const std::string& url);
  std::shared_ptr<Entry> entry(const std::string& key);

  Fetch fetch_;
  std::chrono::milliseconds gap_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // by issuer URL; under mutex_
};

}  // namespace control
