// A Store that reports how long each call of another Store took, by the
// call's name ("find-by-key", "register-with-join-key", ...). The server
// wraps the store it calls on its own thread in it for the store latency
// metrics.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "control/store.h"

namespace control {

// Told each store call's name and how long it ran.
using StoreCallObserver = std::function<void(std::string_view op, std::chrono::nanoseconds took)>;

[[nodiscard]] std::unique_ptr<Store> timedStore(std::unique_ptr<Store> inner,
                                                StoreCallObserver observer);

}  // namespace control
