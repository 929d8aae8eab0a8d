// Files of the state folder: read whole, written whole to NAME.tmp and moved
// into place, so that a crash leaves either the old or the new content.
#pragma once

#include <sys/types.h>

#include <string>

#include "meshproto/result.h"

namespace meshnet {

meshproto::Result<std::string> readFile(const std::string& path);
// Writes data to path + ".tmp" with the mode, flushes it to disk and renames
// it over path.
meshproto::Result<> writeFileAtomic(const std::string& path, const std::string& data, mode_t mode);
// The same, but put in place only when nothing is at path (not even a
// dangling link); fails with "PATH exists" otherwise.
meshproto::Result<> writeFileNew(const std::string& path, const std::string& data, mode_t mode);
// Makes the folder (and its parents) with mode 0700 when it is missing.
meshproto::Result<> ensureStateDir(const std::string& dir);

}  // namespace meshnet
