/*
 * Reads the wall clock in whole seconds and formats such counts as UTC text; gmtime_r fills a
 * local struct, so threads share no buffer.
 */
#include "control/base/timestamp.h"

#include <ctime>

namespace control {

std::int64_t unixNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::string rfc3339(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace control
