/*
 * Reserves a state folder for one process with a non-blocking flock, and returns the locked
 * descriptor, which the caller must keep open for as long as it needs the lock. The process ID in
 * the file serves only the error message; the lock alone decides.
 */
#include "state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace meshnet {

namespace {

// The process ID that the holder wrote, or "" when there is none.
std::string holderOf(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The holder may have locked the file without having written its ID yet.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "";
  return text;
}

}  // namespace

meshproto::Result<net::Fd> lockStateDir(const std::string& stateDir) {
  const std::string path = stateDir + "/node.lock";
  // No O_TRUNC here: the file is opened before the lock is won, and truncating would wipe the
  // holder's ID.
  net::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return meshproto::fail("lock " + path + ": " + net::errText(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) return meshproto::fail("lock " + path + ": " + net::errText(err));
    std::string pid = holderOf(fd.get());
    return meshproto::fail(
        "state folder " + stateDir + " is in use by another node (" +
        (pid.empty() ? "its lock " + path + " is held" : "process " + pid + " holds " + path) +
        ")");
  }
  // Truncating first matters: "99" written over "12345" would otherwise leave "45" on a second
  // line.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
  }
  return fd;
}

}  // namespace meshnet
