// An issuer's claim rule: the pattern is exact text in which each `*`
// stands for any run of characters (none included); nothing else is
// special.
#pragma once

#include <string_view>

namespace control {

[[nodiscard]] bool claimMatches(std::string_view pattern, std::string_view value);

}  // namespace control
