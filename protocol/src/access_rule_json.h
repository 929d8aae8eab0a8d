// A rule as the control lines carry it: the JSON of the policy document's
// rule, read from an already parsed line.
#pragma once

#include <nlohmann/json.hpp>

#include "meshproto/access_policy.h"

namespace meshproto {

[[nodiscard]] Result<AccessRule> accessRuleOf(const nlohmann::json& rule);

}  // namespace meshproto
