// The number syntaxes that the parser and jsToNumber accept, as hand-written
// scanners, and the decimal-text-to-double conversion they share.
#pragma once

#include <string_view>

namespace trainhelper::jsjson::numsyntax {

// The end of the JSON number (RFC 8259) that starts at p: an optional minus,
// "0" or a digit 1-9 followed by digits, optionally "." and digits, optionally
// "e"/"E", a sign and digits. nullptr when no JSON number starts at p. Reads
// nothing at or past end.
const char* scanJSON(const char* p, const char* end);

// Whole-text match of ^0([xXoObB])([0-9a-fA-F]+)$.
bool isRadixForm(std::string_view text);

// Whole-text match of
// ^[+-]?(?:\d+\.?\d*(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?)$ with ASCII digits.
bool isDecimalForm(std::string_view text);

// The double nearest to the exact value of a text accepted by isDecimalForm
// (ties to even), for any number of digits: too large gives an infinity, too
// small a zero or subnormal, keeping the sign.
double decimalValue(std::string_view text);

}  // namespace trainhelper::jsjson::numsyntax
