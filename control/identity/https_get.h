// One HTTPS GET with libcurl, for an issuer's discovery document and key
// set: the system's trust store (or the CA file in
// VESK_CONTROL_ISSUER_CA_FILE), redirects not followed, 5 s at most, and
// bodies of 1 MiB at most. Blocks; safe from any thread.
#pragma once

#include <string>

#include "control/base/result.h"

namespace control {

// The body of a 200 answer; anything else fails with what went wrong.
[[nodiscard]] Result<std::string> httpsGet(const std::string& url);

}  // namespace control
