// Numbers as ECMAScript writes and reads them.
#pragma once

#include <string>
#include <string_view>

namespace trainhelper::jsjson {

// Number::toString(10): shortest round-trip digits, ECMAScript's layout.
std::string jsNum(double d);
// ToNumber of a string; NaN when the text is no number.
double jsToNumber(std::string_view text);

}  // namespace trainhelper::jsjson
