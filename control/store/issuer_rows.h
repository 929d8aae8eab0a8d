// How both stores keep an issuer's claims and tags: one JSON text column
// each ([["KEY","PATTERN"],...] and ["TAG",...]).
#pragma once

#include <string>

#include "control/base/result.h"
#include "control/store/store.h"

namespace control {

[[nodiscard]] std::string claimsColumn(const IssuerRule& rule);
[[nodiscard]] std::string tagsColumn(const IssuerRule& rule);
// Fills the rule's claims and tags from the two columns' texts.
[[nodiscard]] Result<void> readIssuerColumns(IssuerRule& rule, const std::string& claims,
                                             const std::string& tags);

}  // namespace control
