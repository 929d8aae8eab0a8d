/*
 * Turns a host and port text into one non-blocking TCP listening socket. listenTcp splits the
 * text, checks the port, resolves the host and tries the addresses in the resolver's order,
 * keeping the first that binds and listens. If none does, the error carries the reason of the last
 * attempt.
 */
#include "meshproto/tcp_listen.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "meshproto/address_text.h"

namespace meshproto {

Result<Fd> listenTcp(const std::string& hostPort) {
  auto hp = splitHostPort(hostPort);
  if (!hp) return std::unexpected(hp.error());
  // The resolver would take a port past 65535 modulo 65536.
  if (auto port = parsePort(hp->port, true); !port) {
    return fail("listen " + hostPort, port.error());
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_PASSIVE a null host, passed for an empty one, means the wildcard address.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc =
      getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &found);
  if (rc != 0) return fail("listen " + hostPort + ": " + gai_strerror(rc));
  std::string lastError = "no address";
  Fd result;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      lastError = std::strerror(errno);
      continue;
    }
    // Set before bind, so a restarted server can take its port while old connections sit in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 4096) != 0) {
      lastError = std::strerror(errno);
      continue;
    }
    result = std::move(fd);
    break;
  }
  freeaddrinfo(found);
  if (!result.valid()) return fail("listen " + hostPort + ": " + lastError);
  return result;
}

}  // namespace meshproto
