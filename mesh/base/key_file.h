// The join key from a file (VESK_MESH_AUTHKEY_FILE) and the ID token from
// one (VESK_MESH_ID_TOKEN_FILE), for secrets managers
// and service credentials, so that no key has to stand on a command line.
#pragma once

#include <string>

#include "meshproto/result.h"

namespace mesh {

// The file's text with its trailing line ends (LF, CR LF) removed. Errors
// read "VESK_MESH_AUTHKEY_FILE PATH: REASON" ("no such file or directory",
// "permission denied", "larger than 4096 bytes; not a join key", ...).
[[nodiscard]] meshproto::Result<std::string> readKeyFile(const std::string& path);

// The ID token in the file VESK_MESH_ID_TOKEN_FILE names (a CI job's signed
// identity), the white space around it removed; errors name the variable
// the same way.
[[nodiscard]] meshproto::Result<std::string> readIdTokenFile(const std::string& path);

}  // namespace mesh
