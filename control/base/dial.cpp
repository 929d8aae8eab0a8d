/*
 * Opens outgoing TCP connections in two steps around the caller's event loop. startDial() begins
 * the connect and hands over the socket; when that turns writable, dialOutcome() tells whether it
 * succeeded.
 */
#include "control/base/dial.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace control {

Result<Fd> startDial(const std::string& hostPort) {
  auto hp = splitHostPort(hostPort);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found);
  if (rc != 0) return fail("connect " + hostPort + ": " + gai_strerror(rc));
  Fd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Saved at once, because later calls may overwrite errno.
  int err = errno;
  if (fd.valid()) noDelayTcp(fd.get());
  if (fd.valid() && ::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    err = errno;
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error drops the
    // socket, which the check below reports.
    if (err != EINPROGRESS) fd = Fd();
  }
  freeaddrinfo(found);
  if (!fd.valid()) return fail("connect " + hostPort + ": " + std::strerror(err));
  return fd;
}

Result<void> dialOutcome(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a second call would miss the failure.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return fail(std::strerror(err));
  return {};
}

}  // namespace control
