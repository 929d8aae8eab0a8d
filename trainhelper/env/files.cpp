#include "env/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace trainhelper {

namespace {

std::string reason(int err) {
  std::string text = std::strerror(err);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string failure(std::string_view what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + reason(err);
}

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::expected<std::string, std::string> readFile(const std::string& path) {
  Fd f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(failure("open", path, errno));
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t got = read(f.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(failure("read", path, errno));
    if (got == 0) break;
    content.append(buf, static_cast<std::size_t>(got));
  }
  return content;
}

std::expected<void, std::string> replaceFile(const std::string& path, std::string_view content,
                                             mode_t mode) {
  const std::string tmp = path + ".tmp";
  {
    Fd f{open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    if (f.fd < 0) return std::unexpected(failure("create", tmp, errno));
    std::size_t done = 0;
    while (done < content.size()) {
      ssize_t put = write(f.fd, content.data() + done, content.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        int err = errno;
        unlink(tmp.c_str());
        return std::unexpected(failure("write", tmp, err));
      }
      done += static_cast<std::size_t>(put);
    }
    int fd = f.fd;
    f.fd = -1;
    if (close(fd) != 0) {
      int err = errno;
      unlink(tmp.c_str());
      return std::unexpected(failure("close", tmp, err));
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return std::unexpected(failure("rename", tmp, err));
  }
  return {};
}

std::expected<void, std::string> makeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (part.back() == '/') continue;
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected(failure("mkdir", part, errno));
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::unexpected(failure("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(failure("mkdir", path, ENOTDIR));
  return {};
}

}  // namespace trainhelper
