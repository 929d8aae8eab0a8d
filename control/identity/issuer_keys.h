// The key sets of a server's issuers, shared by its store workers. An
// issuer added with a key set has that one; any other's is found through
// URL/.well-known/openid-configuration and its `jwks_uri`, kept, and fetched
// again when a token names a key ID the kept set lacks, at most once per
// refetch gap (a minute by default). Safe from any thread. A fetch blocks
// its caller; others of the same issuer meanwhile go on with the kept set,
// and wait for the fetch only when there is none yet.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "control/base/result.h"
#include "control/identity/jwk.h"
#include "control/store/store.h"

namespace control {

class IssuerKeys {
 public:
  // GETs a URL and gives the body (httpsGet).
  using Fetch = std::function<Result<std::string>(const std::string& url)>;

  explicit IssuerKeys(Fetch fetch, std::chrono::milliseconds refetchGap = std::chrono::minutes(1));

  // The key set to check a token naming `kid` with (the shape of
  // IssuerKeySource).
  [[nodiscard]] Result<std::shared_ptr<const KeySet>> keysFor(const IssuerRule& rule,
                                                              const std::string& kid);

 private:
  struct Entry {
    std::shared_ptr<const KeySet> keys;               // none yet
    std::string jwks;                                 // the text `keys` was made from (stored sets)
    std::chrono::steady_clock::time_point fetched{};  // the last fetch's start; epoch: never
    bool fetching = false;
    std::string failure;  // the last fetch's, when it failed
  };

  [[nodiscard]] Result<std::shared_ptr<const KeySet>> discover(const std::string& url);

  Fetch fetch_;
  std::chrono::milliseconds gap_;
  std::mutex mutex_;
  std::condition_variable fetched_;       // a fetch ended
  std::map<std::string, Entry> entries_;  // by issuer URL or "stored:NAME"; under mutex_
};

}  // namespace control
