// The time limit of a brain request, from VESK_TRAIN_BRAIN_TIMEOUT_MS.
#pragma once

#include <chrono>
#include <string_view>

namespace trainhelper {

// text read as an ECMAScript number of milliseconds: unset, empty, 0 or not
// a number gives 15000 ms; a negative number or +Infinity gives 1 ms; any
// other number is that many milliseconds, cut to whole nanoseconds (at most
// the largest count a 64-bit nanosecond duration holds).
[[nodiscard]] std::chrono::nanoseconds requestTimeout(std::string_view text);

}  // namespace trainhelper
