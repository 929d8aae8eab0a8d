// Where the commands find the store: `--store URL` (a PostgreSQL database),
// else the environment's VESK_CONTROL_STORE, else SQLite in `--state DIR`.
#pragma once

#include "control/base/options.h"
#include "control/base/result.h"
#include "control/store/store.h"

namespace control {

// The store's location from the options; fails on a URL of another kind.
// Without a URL, the location is DIR (which may be empty).
[[nodiscard]] Result<StoreLocation> storeLocation(const Options& o);

}  // namespace control
