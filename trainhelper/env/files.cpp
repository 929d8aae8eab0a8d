/*
 * Wraps the system's file calls and turns a failed step into a message that failure() builds from
 * the step, the path and errno. readFile opens a file and lets readAll drain it; replaceFile sends
 * content through writeAll to a temporary file, closes it and renames it into place. In both,
 * fileHandle owns the descriptor, so an early return leaves none open.
 */
#include "env/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace trainhelper {

namespace {

std::string reason(int err) {
  std::string text = std::strerror(err);
  // tolower is defined only for unsigned char values and EOF, so a negative char has to be cast
  // first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string failure(std::string_view what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + reason(err);
}

}  // namespace

fileHandle::~fileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool fileHandle::close() {
  const int fd = fd_;
  // Cleared before the system call, so that the destructor can't close the same number again, even
  // when this close fails.
  fd_ = -1;
  return fd < 0 || ::close(fd) == 0;
}

std::string inFolder(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name);
  return path;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> readAll(int fd, const std::string& name) {
  std::string content;
  char block[64 * 1024];
  for (;;) {
    ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(failure("read", name, errno));
    if (got == 0) return content;
    content.append(block, static_cast<std::size_t>(got));
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    // Without this case a write that makes no progress would loop forever; it sets no errno, so
    // one is supplied for the caller's message.
    if (put == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

Result<std::string> readFile(const std::string& path) {
  fileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(failure("open", path, errno));
  return readAll(file.get(), path);
}

Result<> replaceFile(const std::string& path, std::string_view content, mode_t mode) {
  const std::string tmp = path + ".tmp";
  // Removes the temporary file and gives the failure of step what.
  auto abandon = [&](std::string_view what, int err) -> Result<> {
    ::unlink(tmp.c_str());
    // err was copied when the lambda was called, before unlink could overwrite errno.
    return fail(failure(what, tmp, err));
  };
  fileHandle file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (file.get() < 0) return fail(failure("create", tmp, errno));
  if (!writeAll(file.get(), content)) return abandon("write", errno);
  // close can report a write error that was held back until then, so it must succeed before the
  // rename replaces path.
  if (!file.close()) return abandon("close", errno);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename", errno);
  return {};
}

Result<> makeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return fail(failure("mkdir", path, ENOENT));
  // Each prefix that ends before a slash, then the whole path.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    // Skips the empty part at a doubled or trailing slash: a//b makes a, then a//b.
    if (path[at - 1] == '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return fail(failure("mkdir", part, errno));
  }
  // mkdir also gives EEXIST when something other than a folder has the name, so the finished path
  // is examined once more.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(failure("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return fail(failure("mkdir", path, ENOTDIR));
  return {};
}

}  // namespace trainhelper
