/*
 * Builds the whole content in memory, writes it to a temporary neighbour and renames that over the
 * target, so a reader of the target never meets a half-written list.
 */
#include "brain/list_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace trainhelper::brain {
namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool writeListFile(const std::string& path, const std::vector<std::string_view>& lines) {
  std::string data;
  for (std::string_view line : lines) {
    data.append(line);
    data.push_back('\n');
  }
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = writeAll(fd, data);
  // close stands left of the && so that it runs even after a failed write; otherwise the
  // descriptor would leak.
  ok = (::close(fd) == 0) && ok;
  ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace trainhelper::brain
