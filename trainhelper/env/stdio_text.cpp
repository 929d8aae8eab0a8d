#include "brain/stdio_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trainhelper::brain {
namespace {

bool writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> readStdin() {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("standard input: ") + std::strerror(errno));
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

bool writeOut(std::string_view text) {
  return writeFd(1, text);
}
bool writeErr(std::string_view text) {
  return writeFd(2, text);
}

}  // namespace trainhelper::brain
