// jsNum into a caller's buffer, for writers that append many numbers.
#pragma once

#include <cstddef>

namespace trainhelper::jsjson {

// Enough for the longest text jsNum gives ("-1.2345678901234567e-308" and the
// like, 25 bytes).
inline constexpr std::size_t kNumTextMax = 32;

// Writes the text of jsNum(d) at out (which has room for kNumTextMax bytes)
// and gives the end of what was written; no terminating zero.
char* writeNum(char* out, double d);

}  // namespace trainhelper::jsjson
