// The commands of vesk-mesh. Each takes the words after its command word and
// gives the process's exit status; fatal errors end the process themselves
// (standard_log.h).
#pragma once

#include <string>
#include <vector>

#include "meshnet/conn.h"
#include "meshproto/result.h"

namespace mesh {

using Args = std::vector<std::string>;

int cmdUp(const Args& args);
int cmdNc(const Args& args);
int cmdStatus(const Args& args);
int cmdConns(const Args& args);
int cmdPing(const Args& args);
int cmdNetcheck(const Args& args);

// Connects to the local socket of a running up. A socket that this user may
// not open is no sign that up isn't running (it runs as another user): that
// ends the client with its own message instead of the caller's "not
// running" answer.
meshproto::Result<meshnet::ConnPtr> dialLocal(const std::string& path);

// Writes all of text to a descriptor; false when a write fails.
bool writeAll(int fd, std::string_view text);

}  // namespace mesh
