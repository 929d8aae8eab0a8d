// Whole texts on the standard streams, for the commands of the train.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace trainhelper::brain {

// All of standard input, as bytes; the error says why reading failed (for
// instance when standard input is a folder or closed).
[[nodiscard]] std::expected<std::string, std::string> readStdin();

// Writes the text to standard output (fd 1) or standard error (fd 2) in one
// piece where the system allows, the rest after; gives false when a write
// failed.
bool writeOut(std::string_view text);
bool writeErr(std::string_view text);

}  // namespace trainhelper::brain
