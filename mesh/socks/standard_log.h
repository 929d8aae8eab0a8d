// The doorway's default log: one line on standard error with the local date
// and time in front ("2025/03/04 05:06:07 message").
#pragma once

#include <string>

namespace mesh::socks {

// Safe from many threads: each line goes out in one write.
void standardLog(const std::string& line);

}  // namespace mesh::socks
