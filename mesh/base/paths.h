// The default places of the state folder and the local socket, and lexical
// path handling.
#pragma once

#include <string>
#include <string_view>

namespace mesh {

// The shortest lexical equivalent of path: no doubled separators, no "." or
// ".." parts (as far as they can go), no trailing separator; "." when empty.
[[nodiscard]] std::string cleanPath(std::string_view path);
// The non-empty parts joined by "/" and cleaned; empty when all are empty.
[[nodiscard]] std::string joinPath(std::string_view a, std::string_view b);

// VESK_MESH_STATE when set (and not empty), else ".vesk-mesh" in the home
// folder (HOME), else the relative ".vesk-mesh".
[[nodiscard]] std::string defaultState();
// VESK_MESH_SOCKET when set, else "mesh.sock" in stateDir, or in
// defaultState() when stateDir is empty.
[[nodiscard]] std::string defaultSocket(const std::string& stateDir);

// The environment variable, or empty when it is unset.
[[nodiscard]] std::string envOr(const char* name);

}  // namespace mesh
