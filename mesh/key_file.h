// The join key from a file (VESK_MESH_AUTHKEY_FILE), for secrets managers
// and service credentials, so that no key has to stand on a command line.
#pragma once

#include <string>

#include "meshnet/result.h"

namespace mesh {

// The file's text with its trailing line ends (LF, CR LF) removed. Errors
// read "VESK_MESH_AUTHKEY_FILE PATH: REASON" ("no such file or directory",
// "permission denied", "larger than 4096 bytes; not a join key", ...).
[[nodiscard]] meshnet::Result<std::string> readKeyFile(const std::string& path);

}  // namespace mesh
