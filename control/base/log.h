// The server's running log: one line per message on standard error, the UTC
// time in front, except when standard error is the journal (which stamps
// each line itself). Safe from any thread (each line is one write).
#pragma once

#include <string_view>

namespace control {

void logLine(std::string_view message);

}  // namespace control
