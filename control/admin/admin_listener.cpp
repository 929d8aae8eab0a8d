/*
 * Serves HTTP from one thread with an epoll loop. Bytes from a socket gather in a connection's
 * `in`, are framed into a request and go to the handle hook; its reply appends to `out`, which
 * pump() writes before it takes the next request. Connections are known by id and not by pointer,
 * because a reply may come after its connection has closed. There are no locks: replies, publish()
 * and streams() must run on the loop's thread, and the destructor reaches it only through the stop
 * descriptor.
 */
#include "control/admin/admin_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "control/base/log.h"

namespace control {

namespace {

using Clock = std::chrono::steady_clock;

// Ids 0 to 2 are the loop's own descriptors; connections count up from nextId_ = 3, so the two do
// not collide.
constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kStopId = 1;
constexpr std::uint64_t kWakeId = 2;
constexpr std::chrono::milliseconds kTickEvery{500};
constexpr std::chrono::seconds kAcceptPause{1};
constexpr std::chrono::seconds kDrainFor{2};

// Scripts, styles and connections only from the listener itself; nothing
// inline, no frames, no plugins.
constexpr const char* kSecurityHeaders =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self'; connect-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n";

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string render(const AdminAnswer& a, bool keepAlive) {
  std::string r = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  r += "Content-Type: " + a.contentType + "\r\n";
  // The length of an event stream is not known in advance, so it gets no Content-Length.
  if (!a.eventStream) r += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  r += kSecurityHeaders;
  for (const auto& [name, value] : a.headers) r += name + ": " + value + "\r\n";
  // HTTP/1.1 keeps a connection open by default, so only closing has to be announced.
  if (!keepAlive && !a.eventStream) r += "Connection: close\r\n";
  r += "\r\n";
  r += a.body;
  return r;
}

AdminAnswer refusalAnswer(int status) {
  return answerOf(status, "text/plain; charset=utf-8",
                  std::to_string(status) + " " + reason(status) + "\n");
}

// The client's address as text ("127.0.0.1", "2001:db8::1"), an IPv4
// address mapped into IPv6 as IPv4.
std::string addressText(const sockaddr_storage& from) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (from.ss_family == AF_INET) {
    sockaddr_in a{};
    std::memcpy(&a, &from, sizeof a);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  } else if (from.ss_family == AF_INET6) {
    sockaddr_in6 a{};
    std::memcpy(&a, &from, sizeof a);
    // In a mapped address the IPv4 part is the last 4 of the 16 bytes, hence the offset of 12
    // below.
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, a.sin6_addr.s6_addr + 12, buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

}  // namespace

// The loop and all its state. start() builds and prepares it before the thread exists; from then
// on the state belongs to that thread.
class AdminListener::Loop {
 public:
  Loop(Fd listener, SslCtxPtr tls, Hooks hooks, AdminListenerLimits limits)
      : listener_(std::move(listener)),
        tls_(std::move(tls)),
        hooks_(std::move(hooks)),
        limits_(limits) {}

  [[nodiscard]] Result<void> prepare(int stopFd) {
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return fail(std::string("epoll: ") + std::strerror(errno));
    // The loop's own descriptors are level-triggered, so clients left in the accept queue are
    // reported again. For the same reason onWake must leave its descriptor unreadable, or the loop
    // would spin.
    bool ok = watch(listener_.get(), kListenerId, EPOLLIN) && watch(stopFd, kStopId, EPOLLIN);
    if (ok && hooks_.wakeFd >= 0) ok = watch(hooks_.wakeFd, kWakeId, EPOLLIN);
    if (!ok) return fail(std::string("epoll: ") + std::strerror(errno));
    return {};
  }

  [[nodiscard]] int listener() const { return listener_.get(); }

  void run() {
    epoll_event events[32];
    nextTick_ = Clock::now() + kTickEvery;
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events, 32, timeoutMs());
      // An interrupted wait gives -1 too; the loop over the events then does nothing, and ticks
      // and deadlines are still looked after.
      if (n < 0 && errno != EINTR) {
        logLine(std::string("admin: epoll: ") + std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        std::uint64_t id = events[i].data.u64;
        if (id == kStopId) return;
        if (id == kListenerId) {
          acceptAll();
        } else if (id == kWakeId) {
          if (hooks_.onWake) hooks_.onWake();
        } else if (conns_.contains(id)) {
          // An earlier event of the same batch may have closed this connection, hence the lookup
          // before the call.
          pump(id);
        }
      }
      auto now = Clock::now();
      if (now >= nextTick_) {
        // Counted from now and not from the missed time, so a slow handler delays ticks but does
        // not cause a burst of them.
        nextTick_ = now + kTickEvery;
        if (hooks_.tick) hooks_.tick();
      }
      expire();
    }
  }

  void publish(const std::string& text) {
    // The ids are gathered first because pump() and close() can erase from conns_, which would
    // break the iteration.
    std::vector<std::uint64_t> ids;
    for (auto& [id, c] : conns_) {
      if (!c.streaming) continue;
      c.out += text;
      ids.push_back(id);
    }
    for (std::uint64_t id : ids) {
      Conn& c = conns_.at(id);
      // Only unsent bytes count, the new text included. With the default limit of 1048576, a
      // stream with 1500000 bytes in `out` and 400000 sent still owes 1100000 and is closed.
      if (c.out.size() - c.sent > limits_.maxQueuedEventBytes) {
        close(id);
        continue;
      }
      pump(id);
    }
  }

  [[nodiscard]] std::size_t streams() const {
    return static_cast<std::size_t>(std::count_if(
        conns_.begin(), conns_.end(), [](const auto& e) { return e.second.streaming; }));
  }

 private:
  struct Conn {
    std::unique_ptr<Stream> stream;
    std::string source;
    std::string in;
    std::string out;
    // Bytes of `out` already written; writeOut() resets both together once everything has gone.
    std::size_t sent = 0;
    // Set on accept and renewed by each answer, not by arriving bytes, so a request that trickles
    // in gains no time. Waiting for the handler counts as well. Not used while streaming.
    Clock::time_point deadline;
    bool waiting = false;     // a request was handed on and its answer has not come
    bool ended = false;       // the client ended its sending side
    bool closeAfter = false;  // close once `out` is written
    bool streaming = false;   // an event stream: written to by publish()
    bool draining = false;    // the last answer went; what still comes is dropped
  };

  bool watch(int fd, std::uint64_t id, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  int timeoutMs() const {
    auto next = nextTick_;
    for (const auto& [id, c] : conns_) {
      if (!c.streaming) next = std::min(next, c.deadline);
    }
    if (acceptPaused_) next = std::min(next, resumeAccept_);
    // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and spin until the
    // deadline. A time already past gives 0, since a negative timeout would make epoll wait
    // without end.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, wait.count()));
  }

  void acceptAll() {
    for (;;) {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&from), &fromLen,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // The waiting client stays in the queue, so the level-triggered listener would be reported
        // again at once. Its event mask is emptied for a second instead, and expire() restores it.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          logLine(std::string("admin: accept: ") + std::strerror(errno) + "; pausing");
          epoll_event ev{};
          ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &ev);
          acceptPaused_ = true;
          resumeAccept_ = Clock::now() + kAcceptPause;
        }
        return;
      }
      Fd owned(fd);
      // Over either limit the client gets no answer; the socket is dropped before a connection is
      // made for it.
      if (conns_.size() >= limits_.maxConnections) continue;
      std::string source = addressText(from);
      if (perSource_[source] >= limits_.maxPerSource) continue;
      std::uint64_t id = nextId_++;
      // Registered once for both directions and edge-triggered: epoll reports changes only. That
      // is why readIn() and writeOut() repeat until the stream would block.
      if (!watch(fd, id, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET)) continue;
      auto stream = Stream::make(std::move(owned), tls_.get());
      if (!stream) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        continue;
      }
      ++perSource_[source];
      Conn c;
      c.stream = std::move(*stream);
      c.source = std::move(source);
      c.deadline = Clock::now() + limits_.requestTimeout;
      conns_.emplace(id, std::move(c));
      pump(id);
    }
  }

  // Reads what came, answers what it can, writes what is queued; closes the
  // connection when it is done.
  void pump(std::uint64_t id) {
    Conn& c = conns_.at(id);
    if (!readIn(c)) return close(id);
    if (c.draining) {
      if (c.ended) close(id);
      return;
    }
    // One request at a time: while an answer is due, further requests stay in `in`, which keeps
    // the answers in order.
    if (!c.waiting && !c.streaming && !c.closeAfter) {
      if (!answerNext(id)) return;  // closed
    }
    // A handler that answers at once runs its reply inside answerNext(), and the reply calls
    // pump() again, which may have served further requests from `in` already. The connection's
    // state is therefore read anew.
    Conn& again = conns_.at(id);
    if (!writeOut(again)) return close(id);
    // A client that ended its side after a whole request still gets the answer, since waiting
    // holds this back. One that ended in the middle of a request is closed without one.
    if (again.out.empty() && !again.waiting) {
      if (again.closeAfter || (again.ended && !again.streaming)) {
        (void)again.stream->shutdownWrite();
        // Closing a TCP socket with unread input can reset the connection and destroy the last
        // answer on its way. So only the sending side is shut, and input is read and dropped until
        // the client ends or the short deadline passes.
        again.draining = true;
        again.deadline = Clock::now() + kDrainFor;
        if (again.ended) close(id);
      }
    }
  }

  // False when the connection failed.
  bool readIn(Conn& c) {
    char buf[8192];
    for (;;) {
      // Checked before each read, so `in` can pass the bound by at most one buffer of 8192 bytes.
      if (c.in.size() > limits_.request.maxHeadBytes + limits_.request.maxBodyBytes) {
        return true;  // enough to refuse it; the rest waits
      }
      IoResult r = c.stream->read(buf, sizeof buf);
      if (r.status == Io::Done) {
        if (!c.draining) c.in.append(buf, r.bytes);
        continue;
      }
      if (r.status == Io::WouldBlock) return true;
      if (r.status == Io::End) {
        c.ended = true;
        return true;
      }
      return false;
    }
  }

  // Hands the request at the front of `in` on, if it has all come; false
  // when that closed the connection.
  bool answerNext(std::uint64_t id) {
    Conn& c = conns_.at(id);
    FramedRequest f = frameRequest(c.in, limits_.request);
    if (f.refusal != 0) {
      // After a refusal there is no telling where a next request would begin, so the input is
      // dropped and the connection closes after the answer.
      c.in.clear();
      c.out += render(refusalAnswer(f.refusal), false);
      c.closeAfter = true;
      return true;
    }
    if (f.size == 0) return true;
    // Only the framed bytes go; a following request that came with them moves to the front.
    c.in.erase(0, f.size);
    f.request.source = c.source;
    c.closeAfter = !f.request.keepAlive;
    // The flags must be set before the handler is called, as its reply may run within the call and
    // clears this one.
    c.waiting = true;
    // Copied out because f.request is moved away in the same call that captures it.
    bool keepAlive = f.request.keepAlive;
    hooks_.handle(std::move(f.request), [this, id, keepAlive](AdminAnswer a) {
      // A connection that timed out or failed in the meantime is gone, and the late answer is
      // dropped. The reply also holds `this`, so it must not be called after the listener is
      // destroyed.
      auto it = conns_.find(id);
      if (it == conns_.end()) return;
      Conn& conn = it->second;
      conn.waiting = false;
      conn.out += render(a, keepAlive);
      if (a.eventStream) {
        conn.streaming = true;
        conn.in.clear();
      }
      conn.deadline = Clock::now() + limits_.requestTimeout;
      pump(id);
    });
    return conns_.contains(id);
  }

  // False when the connection failed.
  bool writeOut(Conn& c) {
    while (c.sent < c.out.size()) {
      IoResult r = c.stream->write(c.out.data() + c.sent, c.out.size() - c.sent);
      if (r.status == Io::Done) {
        c.sent += r.bytes;
        continue;
      }
      // `sent` keeps the place; the next writable event brings pump() back here.
      if (r.status == Io::WouldBlock) return true;
      return false;
    }
    // pump() takes an empty `out` to mean that all is written, so it is cleared only here, at the
    // end.
    c.out.clear();
    c.sent = 0;
    return true;
  }

  void expire() {
    auto now = Clock::now();
    if (acceptPaused_ && now >= resumeAccept_) {
      acceptPaused_ = false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenerId;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &ev);
    }
    // Gathered first, since close() erases from conns_.
    std::vector<std::uint64_t> late;
    for (const auto& [id, c] : conns_) {
      if (!c.streaming && now >= c.deadline) late.push_back(id);
    }
    for (std::uint64_t id : late) {
      Conn& c = conns_.at(id);
      // A 408 goes out only if no other answer is partly written, else it would land in the middle
      // of it. An idle kept-open connection gets it too. It is tried once, as the connection
      // closes either way.
      if (c.out.empty() && !c.draining && !c.waiting) {
        std::string text = render(refusalAnswer(408), false);
        (void)c.stream->write(text.data(), text.size());
      }
      close(id);
    }
  }

  void close(std::uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.stream->fd(), nullptr);
    // The entry goes with the source's last connection, so the map does not keep every address
    // that ever connected.
    if (auto s = perSource_.find(it->second.source); s != perSource_.end() && --s->second == 0) {
      perSource_.erase(s);
    }
    conns_.erase(it);
  }

  Fd listener_;
  SslCtxPtr tls_;
  Hooks hooks_;
  AdminListenerLimits limits_;
  Fd epoll_;
  std::map<std::uint64_t, Conn> conns_;
  std::map<std::string, std::size_t> perSource_;
  std::uint64_t nextId_ = 3;
  Clock::time_point nextTick_{};
  bool acceptPaused_ = false;
  Clock::time_point resumeAccept_{};
};

Result<std::unique_ptr<AdminListener>> AdminListener::start(const std::string& hostPort,
                                                            SslCtxPtr tls, Hooks hooks,
                                                            AdminListenerLimits limits) {
  auto listener = listenTcp(hostPort);
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<AdminListener> a(new AdminListener());
  a->stop_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!a->stop_.valid()) return fail(std::string("eventfd: ") + std::strerror(errno));
  a->loop_ = std::make_unique<Loop>(std::move(*listener), std::move(tls), std::move(hooks), limits);
  if (auto r = a->loop_->prepare(a->stop_.get()); !r) return std::unexpected(r.error());
  // Started last, so that each failure above can still be returned. The bare pointer holds because
  // the destructor joins the thread before loop_ goes.
  a->thread_ = std::thread([loop = a->loop_.get()] { loop->run(); });
  return a;
}

AdminListener::~AdminListener() {
  // Not joinable when start() failed before it made the thread.
  if (thread_.joinable()) {
    // Nothing reads this counter, so it stays readable and the loop sees it even if it was busy
    // when the write came.
    std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
}

std::string AdminListener::address() const {
  return localAddress(loop_->listener());
}

void AdminListener::publish(const std::string& text) {
  loop_->publish(text);
}

std::size_t AdminListener::streams() const {
  return loop_->streams();
}

}  // namespace control
