// The few file operations of the deploy command: reading a whole file,
// examining a path, and replacing a file whole.
//
// Every descriptor opened here is closed before the call returns.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace trainhelper::deploy {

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

// The path of `name` inside `folder`; an empty folder is the working folder,
// so the result is `name` itself.
[[nodiscard]] std::string inFolder(const std::string& folder, std::string_view name);

// The whole content of a regular file or anything else that read(2) can
// read to its end. A missing file, a folder or a read failure gives an error
// with a message.
[[nodiscard]] std::expected<std::string, std::string> readWhole(const std::string& path);

// True when the path names an existing folder (links followed); false when it
// names something else or can't be examined.
[[nodiscard]] bool isDir(const std::string& path);

// Makes the folder and its missing parents, each with mode 0777 before the
// process's mask. An existing folder is no failure.
[[nodiscard]] std::expected<void, std::string> makeDirs(const std::string& path);

// Writes content to path + ".tmp" (created or emptied, mode 0666 before the
// mask) and renames it onto path, so that a reader, or a run killed at any
// moment, sees the old content or the new one, never a mix. On failure the
// old file is untouched; a ".tmp" file may be left behind.
[[nodiscard]] std::expected<void, std::string> replaceWhole(const std::string& path,
                                                            const std::string& content);

}  // namespace trainhelper::deploy
