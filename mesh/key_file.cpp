/*
 * Reads a small file whole through a raw descriptor, gives up soon after a size cap, and strips
 * the line ends last, so they count towards the cap.
 */
#include "mesh/key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mesh/socket_conn.h"

namespace mesh {

namespace {

constexpr std::size_t kMaxKeyFile = 4096;

}  // namespace

meshnet::Result<std::string> readKeyFile(const std::string& path) {
  auto failed = [&](const std::string& why) {
    return meshnet::fail("VESK_MESH_AUTHKEY_FILE " + path + ": " + why);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(sysReason(errno));
  std::string text;
  char buf[1024];
  // Keeps the reason of a failed read, because close() may overwrite errno before the message is
  // built.
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    // The size is checked before appending, so exactly 4096 bytes pass, while text can grow to at
    // most 5120.
    if (n <= 0 || text.size() > kMaxKeyFile) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0) return failed(sysReason(err));
  if (text.size() > kMaxKeyFile) {
    return failed("larger than " + std::to_string(kMaxKeyFile) + " bytes; not a join key");
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace mesh
