// Small fixed matchers for the train's texts: the change-ID pattern and the
// white-space split of the queue text (env/white_space.h trims its lines).
// Each is a hand-written equivalent of a fixed regular expression, kept here
// so that start-up compiles nothing.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trainhelper::brain {

// A change ID: "^[0-9][0-9A-Za-z._-]{0,80}$" over the whole text (1 to 81
// characters, the first a decimal digit).
[[nodiscard]] bool isID(std::string_view text);

// The text cut at runs of "\s+" (space, tab, line feed, form feed, carriage
// return), in order; like a regular-expression split, a separator at either
// end leaves an empty piece there, and the empty text gives one empty piece.
[[nodiscard]] std::vector<std::string> splitSpace(std::string_view text);

}  // namespace trainhelper::brain
