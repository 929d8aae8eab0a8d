/*
 * Provides the socket chores around listeners and accepted connections: telling loopback hosts,
 * naming a bound address, tuning TCP, and serving or poking a unix socket. listenUnix() and
 * sendUnix() share unixAddress() for the path check, and the listener uses sendUnix() to probe for
 * a running server before it takes over the path.
 */
#include "control/base/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "meshproto/address_text.h"

namespace control {

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

std::string localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The kernel is asked rather than the configuration, so a listener opened on port 0 shows the
  // port it really got.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(s6->sin6_port));
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(s4->sin_port));
}

void noDelayTcp(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void keepAliveTcp(int fd, std::chrono::milliseconds deadAfter) {
  int one = 1;
  // These options count whole seconds and refuse 0, so 400 ms, which divides to 0, is raised to 1.
  int idle = static_cast<int>(std::max<std::int64_t>(1, deadAfter.count() / 1000));
  int interval = std::max(1, idle / 3);
  int count = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

namespace {

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Equal length is refused too, because the copy below needs one more byte for the closing NUL.
  if (path.size() >= sizeof sa.sun_path) return fail("socket path too long: " + path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

}  // namespace

Result<Fd> listenUnix(const std::string& path) {
  auto sa = unixAddress(path);
  if (!sa) return std::unexpected(sa.error());
  // Sending empty text only connects. If that works, a server is listening and its socket file
  // must stay; if not, the file is removed, as bind fails on a path that exists.
  if (sendUnix(path, "")) return fail("another server already uses " + path);
  ::unlink(path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket " + path + ": " + std::strerror(errno));
  // With this mask the socket file is created with no rights for group or others, leaving no gap
  // before the chmod. The mask belongs to the whole process, so it is put back right after bind,
  // ahead of any return.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa);
  // Kept before further calls can change errno.
  int bindErrno = errno;
  ::umask(old);
  if (rc != 0) return fail("bind " + path + ": " + std::strerror(bindErrno));
  // Clients can't connect until listen(), which runs after the mode is set.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0) {
    return fail("listen " + path + ": " + std::strerror(errno));
  }
  return fd;
}

Result<void> sendUnix(const std::string& path, const std::string& text) {
  auto sa = unixAddress(path);
  if (!sa) return std::unexpected(sa.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    return fail("connect " + path + ": " + std::strerror(errno));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends the
    // process. A send may take part of the text, hence the loop.
    ssize_t n = ::send(fd.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return fail("write " + path + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace control
