// Whole files, as the helper reads and replaces them. Errors are messages of
// the form "read PATH: reason" with the system's reason in lower case.
//
// Thread safety: plain functions over the file system; no shared state.
#pragma once

#include <sys/types.h>
#include <expected>
#include <string>

namespace trainhelper {

// The whole content of the file at path, as bytes.
[[nodiscard]] std::expected<std::string, std::string> readFile(const std::string& path);

// Replaces (or creates) the file at path with content: writes path + ".tmp"
// whole with the permissions mode (before the process's mask) and moves it
// over path in one rename. On failure the temporary file is removed and path
// is left as it was.
[[nodiscard]] std::expected<void, std::string> replaceFile(const std::string& path,
                                                           std::string_view content,
                                                           mode_t mode = 0666);

// Creates the folder path and its missing parents with mode (before the
// process's mask); an existing folder is no error.
[[nodiscard]] std::expected<void, std::string> makeFolders(const std::string& path,
                                                           mode_t mode = 0777);

}  // namespace trainhelper
