// Listeners on the computer's own sockets.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "mesh/serve/socket_conn.h"
#include "mesh/serve/socket_parts.h"

namespace mesh {

namespace {

using namespace sockets;

// A listener that can be woken: accept() polls the listening socket together with an eventfd, and
// close() sets closed_ and then writes to the eventfd. The flag decides what a wake-up means, so
// it must be set before the write.
class SocketListener final : public meshnet::Listener {
 public:
  SocketListener(int fd, int wake, std::string net, std::string addr)
      : fd_(fd), wake_(wake), net_(std::move(net)), addr_(std::move(addr)) {}
  ~SocketListener() override {
    close();
    ::close(wake_);
    if (fd_ >= 0) ::close(fd_);
  }

  int release() {
    // Setting the flag first makes the destructor's close() a no-op, so the socket given away
    // keeps listening. Unlike close(), this does not write to wake_, so no accept() should be
    // waiting.
    if (closed_.exchange(true)) return -1;
    return std::exchange(fd_, -1);
  }

  meshproto::Result<meshnet::ConnPtr> accept() override {
    for (;;) {
      if (closed_) return closedError();
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR)
        return meshproto::fail("accept " + net_ + " " + addr_ + ": " + sysReason(errno));
      // Tested again because close() may have run during the poll; both descriptors can then look
      // ready, and the caller must get the closed error.
      if (closed_) return closedError();
      // An interrupted poll gives r < 0 and leaves nothing to accept, so the loop starts over.
      if (r <= 0 || !(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      // A client can disappear between the poll and this call. As makeListener set the listening
      // socket non-blocking, that gives EAGAIN here instead of a block that wake_ could not end.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These concern one client or one moment, not the listener. Any other error is returned,
        // and serveLocal ends its loop on it.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
          continue;
        return meshproto::fail("accept " + net_ + " " + addr_ + ": " + sysReason(errno));
      }
      // A TCP option, so unix connections skip it. It sends small writes at once instead of
      // gathering them.
      if (net_ == "tcp") {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      return meshnet::ConnPtr(socketConn(c));
    }
  }

  void close() override {
    // A second close(), or one after release(), stops here.
    if (closed_.exchange(true)) return;
    if (fd_ < 0) return;
    // An eventfd takes writes of exactly eight bytes. Nobody reads the counter back, so it stays
    // above zero and later polls return at once too.
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    ::shutdown(fd_, SHUT_RDWR);
  }

  std::string addr() const override { return addr_; }

 private:
  std::unexpected<meshproto::Error> closedError() const {
    return meshproto::fail("accept " + net_ + " " + addr_ + ": use of closed network connection");
  }

  int fd_, wake_;
  std::atomic<bool> closed_{false};
  std::string net_, addr_;
};

}  // namespace

int releaseListener(meshnet::Listener& l) {
  // Any other kind of Listener fails the cast and gives -1, untouched.
  auto* s = dynamic_cast<SocketListener*>(&l);
  return s ? s->release() : -1;
}

namespace {

// Takes over a bound descriptor and starts listening on it; on failure it closes fd, so the
// callers must not. `shown` is the address as the caller wrote it, used in errors.
meshproto::Result<meshnet::ListenerPtr> makeListener(int fd, const std::string& net,
                                                     const std::string& shown) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Kept before ::close, which may change errno.
    int err = errno;
    ::close(fd);
    return meshproto::fail("listen " + net + " " + shown + ": listen: " + sysReason(err));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return meshproto::fail("listen " + net + " " + shown + ": eventfd: " + sysReason(err));
  }
  std::string addr = net == "unix" ? shown : localText(fd);
  return meshnet::ListenerPtr(new SocketListener(fd, wake, net, addr));
}

}  // namespace

meshproto::Result<meshnet::ListenerPtr> listenTCP(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return meshproto::fail("listen tcp: " + hp.error().message);
  AddrList list;
  if (auto ok = lookup(*hp, true, list); !ok) {
    return meshproto::fail("listen tcp: " + ok.error().message);
  }
  // A name may give several addresses: listen on the first IPv4 one, as the
  // common loopback name "localhost" should mean 127.0.0.1; an empty host
  // means every address of both families.
  const addrinfo* pick = list.head;
  for (const addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    // For an empty host the first IPv6 entry is wanted, since one IPv6 socket can take IPv4
    // clients as well. If the wanted family is missing, pick stays at the head of the list.
    if (hp->host.empty() ? ai->ai_family == AF_INET6 : ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  if (pick == nullptr) return meshproto::fail("listen tcp " + address + ": no suitable address");
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return meshproto::fail("listen tcp " + address + ": socket: " + sysReason(errno));
  // Lets a restarted program bind its port while old connections are still in TIME_WAIT.
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must be cleared before bind; with it set, the wildcard socket would take IPv6 clients only.
  if (pick->ai_family == AF_INET6 && hp->host.empty()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int err = errno;
    ::close(fd);
    return meshproto::fail("listen tcp " + addrinfoText(pick) + ": bind: " + sysReason(err));
  }
  return makeListener(fd, "tcp", address);
}

meshproto::Result<meshnet::ListenerPtr> listenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs room for a final zero byte, which comes from the zeroed structure.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return meshproto::fail("listen unix " + path + ": bind: " + sysReason(EINVAL));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return meshproto::fail("listen unix " + path + ": socket: " + sysReason(errno));
  // The file is born owner-only, so no other user can connect at any moment.
  // The mask is the process's: a file another thread makes in this instant
  // gets at most mode 0600, never more than it asked for.
  mode_t mask = ::umask(0177);
  // The file gets mode 0777 less the mask: 0777 & ~0177 = 0600. An existing file at path makes
  // bind fail; it is not replaced.
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Taken before the calls below can change errno.
  int err = errno;
  ::umask(mask);
  if (bound != 0) {
    ::close(fd);
    return meshproto::fail("listen unix " + path + ": bind: " + sysReason(err));
  }
  return makeListener(fd, "unix", path);
}

}  // namespace mesh
