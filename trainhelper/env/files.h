// Files and folders as the helper reads, examines and replaces them: whole
// files, paths inside a folder, the status of a path, folders made with their
// parents. Errors are messages of the form "read PATH: reason" with the
// system's reason in lower case.
//
// Every descriptor opened here is closed before the call returns.
// Thread safety: plain functions over the file system; no shared state.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace trainhelper {

// Owns a file descriptor and closes it on every way out of the scope that
// opened it. A negative descriptor (a failed open) is held and never closed.
class fileHandle {
 public:
  explicit fileHandle(int fd) : fd_(fd) {}
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  ~fileHandle();
  [[nodiscard]] int get() const { return fd_; }
  // Closes now and tells whether that worked; the destructor then does nothing.
  [[nodiscard]] bool close();

 private:
  int fd_;
};

// The path of name inside folder: an empty folder is the working folder, so
// the result is name itself; a folder that ends in "/" gets no second one.
[[nodiscard]] std::string inFolder(std::string_view folder, std::string_view name);

// The folder part of path: what comes before its last "/" ("/" itself for a
// path right below the root); the empty text when path holds no "/".
[[nodiscard]] std::string folderOf(const std::string& path);

// The path's status can be read (a folder counts as existing; a dangling
// symbolic link does not).
[[nodiscard]] bool exists(const std::string& path);

// The path names an existing folder (links followed); false when it names
// something else or can't be examined.
[[nodiscard]] bool isDir(const std::string& path);

// What the open descriptor fd gives from where it stands to its end; a read
// failure is an error that names what fd reads from by name.
[[nodiscard]] Result<std::string> readAll(int fd, const std::string& name);

// Writes all of data to the open descriptor fd, the rest after a short
// write; false (errno telling why) when a write failed.
[[nodiscard]] bool writeAll(int fd, std::string_view data);

// The whole content of the file at path, as bytes: anything that read(2)
// reads to its end. A missing file, a folder or a read failure is an error.
[[nodiscard]] Result<std::string> readFile(const std::string& path);

// Replaces (or creates) the file at path with content: writes path + ".tmp"
// whole with the permissions mode (before the process's mask) and moves it
// over path in one rename, so that a reader, or a run killed at any moment,
// sees the old content or the new one, never a mix. On failure the temporary
// file is removed and path is left as it was.
[[nodiscard]] Result<> replaceFile(const std::string& path, std::string_view content,
                                   mode_t mode = 0666);

// Creates the folder path and its missing parents with mode (before the
// process's mask); an existing folder is no error. The empty path names no
// folder and is an error, as for mkdir(2).
[[nodiscard]] Result<> makeFolders(const std::string& path, mode_t mode = 0777);

}  // namespace trainhelper
