// Numbers as ECMAScript writes and reads them.
#pragma once

#include <string>
#include <string_view>

namespace trainhelper::jsjson {

// Number::toString(10): the shortest digits that read back as d (the nearest
// such digits when several qualify), laid out as ECMAScript does: "NaN",
// "Infinity", "-0" as "0", plain digits below 1e21, exponent form from 1e21
// and below 1e-6 ("1e+21", "1e-7").
std::string jsNum(double d);
// ToNumber of a string; NaN when the text is no number. ECMAScript white
// space is trimmed at both ends; empty gives 0; "Infinity" with an optional
// sign; 0x/0o/0b forms summed digit by digit in double precision (no sign);
// otherwise a decimal with optional sign, point and exponent, read as the
// nearest double whatever its number of digits.
double jsToNumber(std::string_view text);

}  // namespace trainhelper::jsjson
