// Times as the control server writes them: RFC 3339 in UTC with whole
// seconds and "Z". Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace control {

// Seconds since 1970-01-01 00:00:00 UTC, now.
[[nodiscard]] std::int64_t unixNow();
// "2026-12-22T09:38:46Z".
[[nodiscard]] std::string rfc3339(std::int64_t unixSeconds);

}  // namespace control
