// The round command and its two forms. Each form takes the arguments after
// its form word and gives the exit code.
#pragma once

#include <string>
#include <vector>

namespace trainhelper::round {

// round pick|red ...: args are the arguments after "round"; a missing or
// unknown form word writes the usage text to standard error and gives 64.
int roundMain(const std::vector<std::string>& args);

// round pick <max batch> [ids...]: reads the queue text on standard input
// and prints "src", "do", "ids" and "gather" lines: the brain's pick when it
// renders, the local rule's otherwise. 0 once the arguments are there and
// standard input was read; 2 when it could not be read; 64 without arguments.
int roundPick(const std::vector<std::string>& args);

// round red <dir> <act>: prints whose decision word to apply to a red round
// ("src", "do", and for "halve"/"point" the two list lines). 0, or 64 with
// fewer than two arguments. Never talks to the brain.
int roundRed(const std::vector<std::string>& args);

}  // namespace trainhelper::round
