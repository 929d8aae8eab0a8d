// The standard log: one line on standard error per message, the local date
// and time in front ("2025/03/04 05:06:07 message").
//
// Safe from many threads: each line goes out in one write.
#pragma once

#include <string>

namespace mesh {

void logLine(const std::string& message);

// Logs the message and ends the process at once with exit status 1, without
// any clean-up.
[[noreturn]] void fatal(const std::string& message);

}  // namespace mesh
