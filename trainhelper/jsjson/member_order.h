// The orders in which the writers put an object's members.
#pragma once

#include <vector>

#include "jsjson/value.h"

namespace trainhelper::jsjson::order {

// Appends the members in ECMAScript property order (array indices first, by
// value, then the other keys as they stand). Gives false and appends nothing
// when that is the members' own order.
bool appendJs(const std::vector<kv>& members, std::vector<const kv*>& out);

// Appends the members without those named "signature", stably sorted by the
// UTF-16 code units of their keys (RFC 8785).
void appendCanonical(const std::vector<kv>& members, std::vector<const kv*>& out);

}  // namespace trainhelper::jsjson::order
