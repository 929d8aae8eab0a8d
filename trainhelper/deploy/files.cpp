/*
 * Wraps POSIX file calls and turns a failure into a message naming the step, the path and the
 * system's reason. readWhole and replaceWhole hold their descriptor in a fileHandle, so an early
 * return closes it. failure reads errno, so it has to run before another system call can change
 * it; a return value is built before the handle's destructor closes.
 */
#include "deploy/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trainhelper::deploy {
namespace {

std::string failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

fileHandle::~fileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool fileHandle::close() {
  const int fd = fd_;
  // Cleared before closing, so the destructor can't close the number a second time, when it may
  // already belong to another file.
  fd_ = -1;
  return fd < 0 || ::close(fd) == 0;
}

std::string inFolder(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return folder + "/" + std::string(name);
}

std::expected<std::string, std::string> readWhole(const std::string& path) {
  fileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(failure("open", path));
  std::string content;
  char block[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure("read", path));
    if (n == 0) return content;
    content.append(block, static_cast<std::size_t>(n));
  }
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<void, std::string> makeDirs(const std::string& path) {
  if (path.empty()) return std::unexpected(std::string("mkdir: empty folder name"));
  // Each prefix that ends before a slash, then the whole path.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    // Skips repeated and trailing slashes and the root: "a//b/" makes "a", then "a//b".
    if (path[i - 1] == '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) == 0 || (errno == EEXIST && isDir(prefix))) continue;
    // The name exists but isn't a folder, so the message says that instead of "exists".
    if (errno == EEXIST) errno = ENOTDIR;
    return std::unexpected(failure("mkdir", prefix));
  }
  return {};
}

std::expected<void, std::string> replaceWhole(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  fileHandle file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return std::unexpected(failure("open", tmp));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure("write", tmp));
    done += static_cast<std::size_t>(n);
  }
  // Closed by hand because close can report a delayed write error, which must stop the rename.
  if (!file.close()) return std::unexpected(failure("close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(failure("rename", tmp));
  return {};
}

}  // namespace trainhelper::deploy
