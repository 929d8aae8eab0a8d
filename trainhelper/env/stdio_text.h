// Whole texts on the standard streams, for the commands' input and their
// decision lines, written straight to the descriptors (no buffering, so
// nothing waits in a buffer when a command ends).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace trainhelper {

// All of standard input, as bytes; the error says why reading failed (for
// instance when standard input is a folder or closed).
[[nodiscard]] Result<std::string> readStdin();

// Writes the text to standard output (fd 1) or standard error (fd 2) in one
// piece where the system allows, the rest after; gives false when a write
// failed.
bool writeOut(std::string_view text);
bool writeErr(std::string_view text);

}  // namespace trainhelper
