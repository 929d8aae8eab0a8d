// The commands of vesk-mesh. Each takes the words after its command word and
// gives the process's exit status; fatal errors end the process themselves
// (standard_log.h).
#pragma once

#include <string>
#include <vector>

namespace mesh {

using Args = std::vector<std::string>;

int cmdUp(const Args& args);
int cmdNc(const Args& args);
int cmdStatus(const Args& args);
int cmdConns(const Args& args);

// Writes all of text to a descriptor; false when a write fails.
bool writeAll(int fd, std::string_view text);

}  // namespace mesh
