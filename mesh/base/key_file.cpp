/*
 * Reads a secret from a small file, with a size limit so that a wrong path does not pull a large
 * file into memory. Both public functions share readSecretFile() for the reading and the error
 * texts, then differ in what they trim and in how they treat an empty file.
 */
#include "mesh/base/key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mesh/base/sys_reason.h"

namespace mesh {

namespace {

constexpr std::size_t kMaxKeyFile = 4096;
constexpr std::size_t kMaxIdTokenFile = 16 * 1024;

// The file's text, at most `most` bytes; errors name `variable` and say
// that a larger file is not `what`.
meshproto::Result<std::string> readSecretFile(const char* variable, const std::string& path,
                                              std::size_t most, const char* what) {
  auto failed = [&](const std::string& why) {
    return meshproto::fail(std::string(variable) + " " + path + ": " + why);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(sysReason(errno));
  std::string text;
  char buf[1024];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that is no failure.
    if (n < 0 && errno == EINTR) continue;
    // Kept because close() may change errno.
    if (n < 0) err = errno;
    // The limit is tested before appending, so the text ends at most one buffer over it, enough to
    // show that the file is too large.
    if (n <= 0 || text.size() > most) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0) return failed(sysReason(err));
  if (text.size() > most) {
    return failed("larger than " + std::to_string(most) + " bytes; not " + what);
  }
  return text;
}

}  // namespace

// The limit counts line ends too: 4096 key bytes and a newline are refused. An empty file gives an
// empty key.
meshproto::Result<std::string> readKeyFile(const std::string& path) {
  auto text = readSecretFile("VESK_MESH_AUTHKEY_FILE", path, kMaxKeyFile, "a join key");
  if (!text) return text;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return text;
}

meshproto::Result<std::string> readIdTokenFile(const std::string& path) {
  auto text = readSecretFile("VESK_MESH_ID_TOKEN_FILE", path, kMaxIdTokenFile, "an ID token");
  if (!text) return text;
  const auto first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return meshproto::fail("VESK_MESH_ID_TOKEN_FILE " + path + ": empty; not an ID token");
  }
  return text->substr(first, text->find_last_not_of(" \t\r\n") + 1 - first);
}

}  // namespace mesh
