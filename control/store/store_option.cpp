#include "control/store/store_option.h"

#include <cstdlib>

#include "control/store/store.h"

namespace control {

Result<StoreLocation> storeLocation(const Options& o) {
  StoreLocation where{o.get("state"), o.get("store")};
  if (!o.values.contains("store")) {
    const char* env = std::getenv("VESK_CONTROL_STORE");
    if (env != nullptr) where.url = env;
  }
  if (!where.url.empty() && !isPostgresUrl(where.url)) {
    // The value is not shown: a URL may carry a password.
    return fail("--store wants a postgres:// or postgresql:// URL");
  }
  return where;
}

}  // namespace control
