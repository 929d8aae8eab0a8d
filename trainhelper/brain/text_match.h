// The change-ID pattern of the train's texts.
// It is a hand-written equivalent of a fixed regular expression, kept here
// so that start-up compiles nothing.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <string_view>

namespace trainhelper::brain {

// A change ID: "^[0-9][0-9A-Za-z._-]{0,80}$" over the whole text (1 to 81
// characters, the first a decimal digit).
[[nodiscard]] bool isID(std::string_view text);

}  // namespace trainhelper::brain
