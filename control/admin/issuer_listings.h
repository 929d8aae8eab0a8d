// What `issuer list` prints: a table with a header line, or with --json one
// JSON array of objects (fields as the README lists them), in the manner of
// listings.h. Pure.
#pragma once

#include <string>
#include <vector>

#include "control/store/store.h"

namespace control {

[[nodiscard]] std::string issuersTable(const std::vector<IssuerRule>& issuers);
[[nodiscard]] std::string issuersJson(const std::vector<IssuerRule>& issuers);

}  // namespace control
