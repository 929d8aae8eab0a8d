#pragma once

namespace trainhelper {

// Defined in the program, not in the library: each build of the program
// carries its own key.
extern const char* const kAnswerKeyBase64;

}  // namespace trainhelper
