// Lines for the person who runs the helper by hand and wants to know why it
// decided as it did: with VESK_TRAIN_DEBUG set to "1", each line is written to
// standard error as "vesk-train-helper debug: TEXT"; otherwise nothing is
// written, so that standard error stays as it is without the variable.
//
// Callers never put the runner's token into a line.
#pragma once

#include <string_view>

#include "env/env.h"

namespace trainhelper {

// Whether env asks for the lines.
[[nodiscard]] bool debugOn(const Env& env);

// Writes one line (text without its line feed) when debugOn(env).
void debugLine(const Env& env, std::string_view text);

}  // namespace trainhelper
