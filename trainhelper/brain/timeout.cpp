/*
 * Turns a text into a duration, sorting out the special numbers first so that only positive finite
 * ones are scaled.
 */
#include "brain/timeout.h"

#include <cmath>
#include <limits>

#include "jsjson/number.h"

namespace trainhelper {

std::chrono::nanoseconds requestTimeout(std::string_view text) {
  using std::chrono::nanoseconds;
  constexpr nanoseconds kDefault = std::chrono::milliseconds(15000);
  if (text.empty()) return kDefault;
  const double ms = jsjson::jsToNumber(text);
  if (std::isnan(ms) || ms == 0) return kDefault;
  if (ms < 0 || std::isinf(ms)) return std::chrono::milliseconds(1);
  // 1.5 ms becomes 1500000 ns. The range test comes before the cast, as casting too large a double
  // is undefined.
  const double ns = std::trunc(ms * 1e6);
  // 2^63 itself doesn't fit; every double below it does.
  if (ns >= 9223372036854775808.0) return nanoseconds(std::numeric_limits<nanoseconds::rep>::max());
  return nanoseconds(static_cast<nanoseconds::rep>(ns));
}

}  // namespace trainhelper
