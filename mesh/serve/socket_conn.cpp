/*
 * Wraps connected system sockets as connections and dials new ones. Reads and writes first try the
 * socket without blocking and then poll it for what is left of the deadline, so deadlines work
 * whatever mode the descriptor is in. TCP dialling tries the looked-up addresses in turn under one
 * shared deadline, and both dial functions hand the connected descriptor to a SocketConn, which
 * owns it until it is destroyed or released.
 */
#include "mesh/serve/socket_conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "mesh/serve/socket_parts.h"

namespace mesh {

namespace {

using namespace sockets;

// When getsockname fails the answer is false, and the constructor then labels the connection
// "tcp".
bool isUnix(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_UNIX;
}

class SocketConn final : public PollableConn {
 public:
  // The address texts are read once, here, because getpeername fails after a disconnect and error
  // messages still need them.
  explicit SocketConn(int fd)
      : fd_(fd),
        net_(isUnix(fd) ? "unix" : "tcp"),
        local_(localText(fd)),
        remote_(remoteText(fd)) {}
  ~SocketConn() override {
    close();
    // fd_ is -1 after release(); the descriptor then belongs to whoever took it.
    if (fd_ >= 0) ::close(fd_);
  }

  int release() override {
    // The exchange lets only one of close() and release() act. A later close() finds the flag set
    // and does not shut down the socket that was given away. fd_ is a plain int, so no read or
    // write may be running during this call.
    if (closed_.exchange(true)) return -1;
    return std::exchange(fd_, -1);
  }

  meshproto::Result<std::size_t> read(std::span<std::byte> buf) override {
    for (;;) {
      // Tested on each round: close() in another thread shuts the socket down, which ends the poll
      // in wait(), and the loop comes back here.
      if (closed_) return failOp("read", "use of closed network connection");
      if (passed(readDeadline_)) return failOp("read", "i/o timeout");
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      // Zero is a success and means end of stream, or an empty buf.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return failOp("read", sysReason(errno));
      if (!wait(POLLIN, readDeadline_)) return failOp("read", "i/o timeout");
    }
  }

  meshproto::Result<> write(std::span<const std::byte> buf) override {
    while (!buf.empty()) {
      if (closed_) return failOp("write", "use of closed network connection");
      if (passed(writeDeadline_)) return failOp("write", "i/o timeout");
      // MSG_NOSIGNAL makes a vanished peer an EPIPE error; otherwise SIGPIPE would by default end
      // the process.
      ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        // The socket may take only part: if 4 of 10 bytes go out, the loop goes on with the other
        // 6. An error after that does not say how much was sent.
        buf = buf.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return failOp("write", sysReason(errno));
      if (!wait(POLLOUT, writeDeadline_)) return failOp("write", "i/o timeout");
    }
    return {};
  }

  meshproto::Result<> closeWrite() override {
    if (closed_) return failOp("close", "use of closed network connection");
    // Ends only the sending direction; the peer sees end of stream and this side can go on
    // reading.
    if (::shutdown(fd_, SHUT_WR) != 0) return failOp("close", "shutdown: " + sysReason(errno));
    return {};
  }

  void close() override {
    // Shuts down without closing the descriptor: its number could be reused at once while another
    // thread is still polling or reading it.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }
  void setReadDeadline(Clock::time_point t) override { readDeadline_ = ticksOf(t); }
  void setWriteDeadline(Clock::time_point t) override { writeDeadline_ = ticksOf(t); }

  bool waitReadable(int timeoutMs) override {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      int r = ::poll(&p, 1, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      // An error of poll itself also counts as readable, so that the caller's next read reports
      // it. An interrupted poll starts again with the full timeout.
      return r != 0;
    }
  }

 private:
  // A deadline that has passed fails reads (writes) that start after it,
  // even when the socket could take them at once.
  static bool passed(const std::atomic<Clock::rep>& deadline) {
    // Read once, so that both comparisons see the same value even if the deadline is being
    // changed.
    Clock::rep d = deadline;
    return d != kNoDeadline && Clock::now().time_since_epoch().count() >= d;
  }

  // Waits for the event until the deadline; false when the deadline passed.
  bool wait(short events, const std::atomic<Clock::rep>& deadline) {
    for (;;) {
      // The time left is worked out anew each round, so an interruption does not lengthen the
      // wait; -1 lets poll wait without limit. A deadline changed during a poll is seen only when
      // that poll returns.
      int ms = waitMs(deadline);
      if (ms == 0) return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, ms);
      // Errors other than EINTR return true as well: the caller tries the socket again and gets
      // the real reason from there.
      if (r > 0 || (r < 0 && errno != EINTR)) return true;
    }
  }

  std::unexpected<meshproto::Error> failOp(const char* op, const std::string& why) const {
    std::string addrs = local_;
    // A unix peer usually has no name, so its arrow is left out; a tcp text has one even when the
    // peer is unknown.
    if (!remote_.empty() || net_ == "tcp") addrs += "->" + remote_;
    return meshproto::fail(std::string(op) + " " + net_ + " " + addrs + ": " + why);
  }

  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> readDeadline_{kNoDeadline};
  std::atomic<Clock::rep> writeDeadline_{kNoDeadline};
  std::string net_, local_, remote_;
};

// One connect attempt; gives the descriptor or the error behind the address.
meshproto::Result<int> connectOne(const addrinfo* ai, Clock::time_point deadline) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the deadline can be kept by
  // poll.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return meshproto::fail("socket: " + sysReason(errno));
  // Every failure from here on must go through this, or the descriptor leaks. The reason text is
  // built before the close, which could change errno.
  auto failWith = [&](std::string why) {
    ::close(fd);
    return meshproto::fail(std::move(why));
  };
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return failWith("connect: " + sysReason(errno));
    for (;;) {
      int ms = waitMs(ticksOf(deadline));
      if (ms == 0) return failWith("i/o timeout");
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) break;
      if (r < 0) return failWith("connect: " + sysReason(errno));
    }
    // Writable only means that the attempt is over. SO_ERROR tells how it ended, for instance with
    // ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return failWith("connect: " + sysReason(err));
  }
  // Back to blocking mode once connected; SocketConn does not rely on the mode, as its transfers
  // pass MSG_DONTWAIT.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::unique_ptr<PollableConn> socketConn(int fd) {
  return std::make_unique<SocketConn>(fd);
}

meshproto::Result<meshnet::ConnPtr> dialTCP(const std::string& address,
                                            std::chrono::milliseconds limit) {
  // One deadline for all addresses: with a limit of 3 s, a first address that uses up 2 s leaves 1
  // s for the others. It does not interrupt the lookup.
  auto deadline = Clock::now() + limit;
  auto hp = splitHostPort(address);
  if (!hp) return meshproto::fail("dial tcp: " + hp.error().message);
  AddrList list;
  if (auto ok = lookup(*hp, false, list); !ok)
    return meshproto::fail("dial tcp: " + ok.error().message);
  std::string firstError;
  for (const addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    auto fd = connectOne(ai, deadline);
    if (fd) return meshnet::ConnPtr(socketConn(*fd));
    // Only the first address's error is kept for the caller, even if later ones fail differently.
    if (firstError.empty()) firstError = "dial tcp " + addrinfoText(ai) + ": " + fd.error().message;
    if (Clock::now() >= deadline) break;
  }
  if (firstError.empty()) firstError = "dial tcp " + address + ": no suitable address";
  return meshproto::fail(firstError);
}

meshproto::Result<meshnet::ConnPtr> dialUnix(const std::string& path, int* connectErrno) {
  int ignored = 0;
  // Without a caller's variable the reference names a local one, so the code below can set it
  // unconditionally.
  int& reason = connectErrno ? *connectErrno : ignored;
  reason = 0;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that the zeroed structure keeps a final zero byte
  // behind it.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    reason = EINVAL;
    return meshproto::fail("dial unix " + path + ": connect: " + sysReason(EINVAL));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reason = errno;
    return meshproto::fail("dial unix " + path + ": socket: " + sysReason(reason));
  }
  while (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno == EINTR) continue;
    // Saved before ::close, which may overwrite errno.
    reason = errno;
    ::close(fd);
    return meshproto::fail("dial unix " + path + ": connect: " + sysReason(reason));
  }
  return meshnet::ConnPtr(socketConn(fd));
}

}  // namespace mesh
