/*
 * Gives TCP and unix stream sockets blocking reads and writes that end on a deadline or on a close
 * from another thread. Transfers try a non-blocking system call first and poll when the kernel has
 * no data or no room. Closing marks the object and shuts the socket down, which wakes the pollers;
 * the descriptor lives until the destructor, so its number cannot be reused under a running call.
 * Dialling and listening check or resolve the address, build a socket and hand its descriptor to a
 * connection or listener object, which then owns it.
 */
#include "mesh/socket_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include "mesh/text_forms.h"

namespace mesh {

namespace {

using Clock = std::chrono::steady_clock;
// The largest tick count marks "no deadline", so a deadline fits in one atomic number.
constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();

std::string sockaddrText(const sockaddr_storage& ss, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return joinHostPort(host, std::to_string(ntohs(a.sin6_port)));
  }
  if (ss.ss_family == AF_UNIX) {
    const auto& a = reinterpret_cast<const sockaddr_un&>(ss);
    // An unnamed unix socket reports a length that ends before sun_path, which gives n = 0 and an
    // empty text. Otherwise strnlen stops at the terminating zero or at the reported length,
    // whichever comes first.
    std::size_t n =
        len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(a.sun_path, strnlen(a.sun_path, n));
  }
  return "";
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss, len);
}

// Empty when the socket has no peer, as getpeername then fails.
std::string remoteText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss, len);
}

// A socket whose own address cannot be read counts as not unix and is labelled "tcp" in error
// texts.
bool isUnix(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_UNIX;
}

// Milliseconds to wait for a deadline in ticks; -1 for none, 0 when passed.
int waitMs(Clock::rep deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = Clock::time_point(Clock::duration(deadline)) - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up keeps a wait from ending early: 0.4 ms left gives 1, where rounding down would
  // give 0, which callers take as passed.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // A longer wait is cut to the largest int. Callers loop after a poll that timed out, so the rest
  // of the time is still waited for.
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                              : static_cast<int>(ms);
}

Clock::rep ticksOf(Clock::time_point t) {
  return t == Clock::time_point::max() ? kNoDeadline : t.time_since_epoch().count();
}

// One thread may read while another writes: each direction has its own deadline, and the shared
// members are either atomic or fixed at construction.
class SocketConn final : public PollableConn {
 public:
  // Takes over fd. Both addresses are read now and kept, because getpeername can fail once the
  // connection is gone and error texts still need them.
  explicit SocketConn(int fd)
      : fd_(fd),
        net_(isUnix(fd) ? "unix" : "tcp"),
        local_(localText(fd)),
        remote_(remoteText(fd)) {}
  ~SocketConn() override {
    // No other thread may still be inside a method here, since the descriptor's number can go to a
    // new socket as soon as it is closed.
    close();
    ::close(fd_);
  }

  // Gives 0 at the end of the stream. Data already queued is delivered even after the deadline,
  // because recv is tried before the deadline is looked at.
  meshnet::Result<std::size_t> read(std::span<std::byte> buf) override {
    for (;;) {
      if (closed_) return failOp("read", "use of closed network connection");
      // MSG_DONTWAIT makes just this call non-blocking, so it works on descriptors in blocking
      // mode, as accept() and the dial functions leave them.
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return failOp("read", sysReason(errno));
      if (!wait(POLLIN, readDeadline_)) return failOp("read", "i/o timeout");
    }
  }

  // Succeeds once the kernel has taken the whole buffer, which does not mean that the peer has it.
  // With 10 bytes and a send that takes 4, the loop goes on with the last 6. An error does not
  // tell how many bytes went out before it.
  meshnet::Result<> write(std::span<const std::byte> buf) override {
    while (!buf.empty()) {
      if (closed_) return failOp("write", "use of closed network connection");
      // MSG_NOSIGNAL turns a write to a gone peer into an EPIPE error; the SIGPIPE sent otherwise
      // ends the process by default.
      ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        buf = buf.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return failOp("write", sysReason(errno));
      if (!wait(POLLOUT, writeDeadline_)) return failOp("write", "i/o timeout");
    }
    return {};
  }

  // Half-close: the peer sees the end of the stream after the data already sent, while read() here
  // goes on working, as closed_ stays false.
  meshnet::Result<> closeWrite() override {
    if (closed_) return failOp("close", "use of closed network connection");
    if (::shutdown(fd_, SHUT_WR) != 0) return failOp("close", "shutdown: " + sysReason(errno));
    return {};
  }

  void close() override {
    // The exchange lets one caller do the shutdown, however many call. The flag is set before it,
    // so a thread woken from poll finds closed_ true and reports a closed connection.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }
  void setReadDeadline(Clock::time_point t) override { readDeadline_ = ticksOf(t); }
  void setWriteDeadline(Clock::time_point t) override { writeDeadline_ = ticksOf(t); }

  // A timeout of 0 just checks, and a negative one waits without limit. A hang-up or an error
  // gives true as well, so that the next read() meets it.
  bool waitReadable(int timeoutMs) override {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      int r = ::poll(&p, 1, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      return r != 0;
    }
  }

 private:
  // Waits for the event until the deadline; false when the deadline passed.
  bool wait(short events, const std::atomic<Clock::rep>& deadline) {
    for (;;) {
      int ms = waitMs(deadline);
      if (ms == 0) return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, ms);
      // True means "try the call again", not that the event came: a socket error ends the wait
      // too, and the next recv or send reports it. A poll that timed out goes round again and lets
      // waitMs decide.
      if (r > 0 || (r < 0 && errno != EINTR)) return true;
    }
  }

  std::unexpected<meshnet::Error> failOp(const char* op, const std::string& why) const {
    std::string addrs = local_;
    if (!remote_.empty() || net_ == "tcp") addrs += "->" + remote_;
    return meshnet::fail(std::string(op) + " " + net_ + " " + addrs + ": " + why);
  }

  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> readDeadline_{kNoDeadline};
  std::atomic<Clock::rep> writeDeadline_{kNoDeadline};
  std::string net_, local_, remote_;
};

// Owns both descriptors. accept() polls the socket and the eventfd together, so that close() from
// another thread can end a wait that has no time limit.
class SocketListener final : public meshnet::Listener {
 public:
  SocketListener(int fd, int wake, std::string net, std::string addr)
      : fd_(fd), wake_(wake), net_(std::move(net)), addr_(std::move(addr)) {}
  ~SocketListener() override {
    close();
    ::close(wake_);
    ::close(fd_);
  }

  meshnet::Result<meshnet::ConnPtr> accept() override {
    for (;;) {
      if (closed_) return closedError();
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR)
        return meshnet::fail("accept " + net_ + " " + addr_ + ": " + sysReason(errno));
      // Checked again after the wait, so that a close wins over a connection that arrived with it.
      if (closed_) return closedError();
      if (r <= 0 || !(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Since the poll, another thread may have taken the connection or the peer may have
        // dropped it. The listening socket is non-blocking, so accept4 then fails here instead of
        // hanging where close() could not wake it through the eventfd.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
          continue;
        return meshnet::fail("accept " + net_ + " " + addr_ + ": " + sysReason(errno));
      }
      // Small writes then go out at once instead of being held back and joined; unix sockets have
      // no such option.
      if (net_ == "tcp") {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      return meshnet::ConnPtr(socketConn(c));
    }
  }

  void close() override {
    // The flag is set before the wake-up, so a woken accept() sees it. Nothing reads the eventfd,
    // so it stays readable and wakes every waiting accept(), not just one.
    if (closed_.exchange(true)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    ::shutdown(fd_, SHUT_RDWR);
  }

  std::string addr() const override { return addr_; }

 private:
  std::unexpected<meshnet::Error> closedError() const {
    return meshnet::fail("accept " + net_ + " " + addr_ + ": use of closed network connection");
  }

  int fd_, wake_;
  std::atomic<bool> closed_{false};
  std::string net_, addr_;
};

// Takes over fd, which must already be bound, and closes it on each failure. Errors print the
// address as given in `shown`.
meshnet::Result<meshnet::ListenerPtr> makeListener(int fd, const std::string& net,
                                                   const std::string& shown) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close() may change errno.
    int err = errno;
    ::close(fd);
    return meshnet::fail("listen " + net + " " + shown + ": listen: " + sysReason(err));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return meshnet::fail("listen " + net + " " + shown + ": eventfd: " + sysReason(err));
  }
  std::string addr = net == "unix" ? shown : localText(fd);
  return meshnet::ListenerPtr(new SocketListener(fd, wake, net, addr));
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Owns the list from getaddrinfo, so early returns free it too. Pass it by reference, and use no
// entry after it has gone.
struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) freeaddrinfo(head);
  }
};

// Looks up host and port for dialling or listening; on failure the error
// text behind "OP tcp: ".
meshnet::Result<> lookup(const HostPort& hp, bool passive, AddrList& out) {
  // The length test comes first, so stoul sees at most five digits and cannot throw: "123456"
  // fails on length, "70000" on value. Names such as "http" skip this and go to getaddrinfo.
  if (allDigits(hp.port) && (hp.port.size() > 5 || std::stoul(hp.port) > 65535)) {
    return meshnet::fail("address " + hp.port + ": invalid port");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  // getaddrinfo refuses a call with neither host nor service, so an empty port becomes "0". A null
  // host means every address when passive and loopback when dialling.
  std::string port = hp.port.empty() ? "0" : hp.port;
  int rc =
      getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port.c_str(), &hints, &out.head);
  if (rc == 0) return {};
  if (rc == EAI_SERVICE) return meshnet::fail("lookup tcp/" + hp.port + ": unknown port");
  if (rc == EAI_NONAME || rc == EAI_NODATA)
    return meshnet::fail("lookup " + hp.host + ": no such host");
  if (rc == EAI_SYSTEM) return meshnet::fail("lookup " + hp.host + ": " + sysReason(errno));
  std::string why = gai_strerror(rc);
  for (char& ch : why) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return meshnet::fail("lookup " + hp.host + ": " + why);
}

std::string addrinfoText(const addrinfo* ai) {
  sockaddr_storage ss{};
  std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
  return sockaddrText(ss, ai->ai_addrlen);
}

// One connect attempt; gives the descriptor or the error behind the address.
meshnet::Result<int> connectOne(const addrinfo* ai, Clock::time_point deadline) {
  // Non-blocking during the connect, so that poll can keep to the deadline.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return meshnet::fail("socket: " + sysReason(errno));
  // The argument is built before the body runs, so errno is read before close() can change it.
  auto failWith = [&](std::string why) {
    ::close(fd);
    return meshnet::fail(std::move(why));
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
    // A writable socket just says that the attempt has ended; SO_ERROR says whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return failWith("connect: " + sysReason(err));
  }
  // Non-blocking mode was needed for the connect alone; SocketConn asks for it call by call.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// Lower case lets the text stand in the middle of an error line: ECONNREFUSED gives "connection
// refused".
std::string sysReason(int err) {
  std::string s = std::strerror(err);
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::unique_ptr<PollableConn> socketConn(int fd) {
  return std::make_unique<SocketConn>(fd);
}

meshnet::Result<meshnet::ConnPtr> dialTCP(const std::string& address,
                                          std::chrono::milliseconds limit) {
  // Fixed before the lookup and shared by all addresses: with a limit of 10 s and a lookup of 3 s,
  // 7 s are left for all attempts together.
  auto deadline = Clock::now() + limit;
  auto hp = splitHostPort(address);
  if (!hp) return meshnet::fail("dial tcp: " + hp.error().message);
  AddrList list;
  if (auto ok = lookup(*hp, false, list); !ok)
    return meshnet::fail("dial tcp: " + ok.error().message);
  std::string firstError;
  for (const addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    auto fd = connectOne(ai, deadline);
    if (fd) return meshnet::ConnPtr(socketConn(*fd));
    // The first address's error is the one reported, even if later ones fail differently.
    if (firstError.empty()) firstError = "dial tcp " + addrinfoText(ai) + ": " + fd.error().message;
    if (Clock::now() >= deadline) break;
  }
  // Still empty just when the list held no address, since each failed attempt fills it.
  if (firstError.empty()) firstError = "dial tcp " + address + ": no suitable address";
  return meshnet::fail(firstError);
}

meshnet::Result<meshnet::ListenerPtr> listenTCP(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return meshnet::fail("listen tcp: " + hp.error().message);
  AddrList list;
  if (auto ok = lookup(*hp, true, list); !ok) {
    return meshnet::fail("listen tcp: " + ok.error().message);
  }
  // A name may give several addresses: listen on the first IPv4 one, as the
  // common loopback name "localhost" should mean 127.0.0.1; an empty host
  // means every address of both families.
  const addrinfo* pick = list.head;
  for (const addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    // Without a match the head of the list stays picked, so a name with IPv6 addresses alone still
    // has one to bind.
    if (hp->host.empty() ? ai->ai_family == AF_INET6 : ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  if (pick == nullptr) return meshnet::fail("listen tcp " + address + ": no suitable address");
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return meshnet::fail("listen tcp " + address + ": socket: " + sysReason(errno));
  // Lets a restarted process bind the port while old connections are still in TIME_WAIT.
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must come before bind. With IPV6_V6ONLY off, the one IPv6 wildcard socket takes IPv4
  // connections too, which is how an empty host covers both families.
  if (pick->ai_family == AF_INET6 && hp->host.empty()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int err = errno;
    ::close(fd);
    return meshnet::fail("listen tcp " + addrinfoText(pick) + ": bind: " + sysReason(err));
  }
  return makeListener(fd, "tcp", address);
}

meshnet::Result<meshnet::ListenerPtr> listenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for the final zero that the cleared struct supplies: a sun_path of
  // 108 bytes takes at most 107 characters.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return meshnet::fail("listen unix " + path + ": bind: " + sysReason(EINVAL));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return meshnet::fail("listen unix " + path + ": socket: " + sysReason(errno));
  // Creates the socket file, and fails when something already exists at the path.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return meshnet::fail("listen unix " + path + ": bind: " + sysReason(err));
  }
  return makeListener(fd, "unix", path);
}

// Has no time limit, unlike dialTCP: connect runs in blocking mode and may wait for room in the
// listener's queue.
meshnet::Result<meshnet::ConnPtr> dialUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return meshnet::fail("dial unix " + path + ": connect: " + sysReason(EINVAL));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return meshnet::fail("dial unix " + path + ": socket: " + sysReason(errno));
  while (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return meshnet::fail("dial unix " + path + ": connect: " + sysReason(err));
  }
  return meshnet::ConnPtr(socketConn(fd));
}

}  // namespace mesh
