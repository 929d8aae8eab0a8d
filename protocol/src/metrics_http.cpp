/*
 * Serves GET /metrics over HTTP/1.1 from a single thread that waits in epoll. A connection is
 * accepted, its request read and answered, the answer written, and then it either waits for the
 * next request or is drained until the client closes. An empty `out` means reading and a filled
 * one writing, so one answer is finished before the next request is taken up. start() sets
 * everything up before the thread runs; the destructor wakes the thread through an eventfd and
 * joins it.
 */
#include "meshproto/metrics_http.h"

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
#include <string_view>

#include "meshproto/http_request.h"

namespace meshproto {

namespace {

using Clock = std::chrono::steady_clock;

// Tags that tell epoll events apart. Connection ids count up from 2 and so do not meet these two.
constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kStopId = 1;
constexpr std::chrono::seconds kAcceptPause{1};  // out of descriptors

// Content-Length counts the bytes of the body, which lets the client find the end of the answer on
// a connection that stays open. Each line in extraHeaders must bring its own line end, or the
// blank line that closes the head would be misplaced.
std::string response(std::string_view status, std::string_view extraHeaders,
                     std::string_view contentType, std::string_view body, bool keepAlive) {
  std::string r = "HTTP/1.1 ";
  r += status;
  r += "\r\nContent-Type: ";
  r += contentType;
  r += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  r += extraHeaders;
  if (!keepAlive) r += "Connection: close\r\n";
  r += "\r\n";
  r += body;
  return r;
}

std::string plain(std::string_view status, std::string_view extraHeaders, bool keepAlive) {
  return response(status, extraHeaders, "text/plain; charset=utf-8", std::string(status) + "\n",
                  keepAlive);
}

// The source that the per-source bound counts: an IPv4 address (also when
// mapped into IPv6) or the /64 of an IPv6 address, as its bytes.
std::string sourceOf(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    sockaddr_in a{};
    std::memcpy(&a, &from, sizeof a);
    return std::string(reinterpret_cast<const char*>(&a.sin_addr), sizeof a.sin_addr);
  }
  if (from.ss_family == AF_INET6) {
    sockaddr_in6 a{};
    std::memcpy(&a, &from, sizeof a);
    const char* bytes = reinterpret_cast<const char*>(a.sin6_addr.s6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) return std::string(bytes + 12, 4);
    return std::string(bytes, 8);
  }
  // Sources of other address families share one empty key, and so one count.
  return {};
}

}  // namespace

class MetricsHttp::Loop {
 public:
  Loop(Fd listener, Render render, MetricsHttpLimits limits, Log log)
      : listener_(std::move(listener)),
        render_(std::move(render)),
        limits_(limits),
        log_(std::move(log)) {}

  // Must succeed before run() is called. The watches are level-triggered: what a handler leaves
  // unread is reported again by the next wait.
  [[nodiscard]] Result<void> prepare(int stopFd) {
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return fail(std::string("epoll: ") + std::strerror(errno));
    if (!watch(listener_.get(), kListenerId, EPOLLIN) || !watch(stopFd, kStopId, EPOLLIN)) {
      return fail(std::string("epoll: ") + std::strerror(errno));
    }
    return {};
  }

  [[nodiscard]] int listener() const { return listener_.get(); }

  void run() {
    epoll_event events[32];
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events, 32, timeoutMs());
      // An interrupted wait is no error: with n at -1 the event loop below is skipped, and the
      // deadlines are still checked.
      if (n < 0 && errno != EINTR) {
        log_(std::string("metrics: epoll: ") + std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        std::uint64_t id = events[i].data.u64;
        // Leaves the rest of the batch and all open connections as they are; they end with the
        // Loop.
        if (id == kStopId) return;
        if (id == kListenerId) {
          // An earlier event of this batch may have closed the connection. Ids are not reused,
          // unlike descriptors, so the lookup then finds nothing instead of a newer connection.
          acceptAll();
        } else if (auto it = conns_.find(id); it != conns_.end()) {
          serve(it->second, events[i].events);
        }
      }
      expire();
    }
  }

 private:
  struct Conn {
    std::uint64_t id = 0;
    Fd fd;
    std::string source;  // as sourceOf() gives it
    std::string in;
    std::string out;
    std::size_t sent = 0;
    // Set at accept and renewed after an answer on a connection that stays open. It is not renewed
    // for draining, so a client that never closes is still dropped in time.
    Clock::time_point deadline;  // of the request under way
    bool closeAfter = false;     // close once `out` is written
    // The last answer went and the sending side is shut: what still comes is
    // read and dropped until the client closes (closing with unread bytes
    // would reset the connection and could destroy the answer in flight).
    bool draining = false;
    // The interest last given to epoll, kept to spare a system call when it does not change.
    std::uint32_t events = 0;
  };

  bool watch(int fd, std::uint64_t id, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // The wait until the nearest deadline or the end of an accept pause; -1, without limit, when
  // there is neither. Rounding up matters: with 0.4 ms left, rounding down would give 0 and the
  // loop would spin until the deadline.
  int timeoutMs() const {
    auto next = Clock::time_point::max();
    for (const auto& [id, c] : conns_) next = std::min(next, c.deadline);
    if (acceptPaused_) next = std::min(next, resumeAccept_);
    if (next == Clock::time_point::max()) return -1;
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
        // The waiting connection stays in the queue, so the level-triggered listener would wake
        // the loop again at once. An empty event mask silences it until expire() restores it after
        // the pause.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          log_(std::string("metrics: accept: ") + std::strerror(errno) + "; pausing");
          epoll_event ev{};
          ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &ev);
          acceptPaused_ = true;
          resumeAccept_ = Clock::now() + kAcceptPause;
        }
        return;
      }
      Fd owned(fd);
      // Past a bound the connection is closed at once.
      if (conns_.size() >= limits_.maxConnections) continue;
      std::string source = sourceOf(from);
      // Creates the entry with 0 if the source is new. The reference stays valid, as nothing is
      // erased from the map before its last use.
      std::size_t& fromSource = perSource_[source];
      if (fromSource >= limits_.maxPerSource) continue;
      std::uint64_t id = nextId_++;
      if (!watch(fd, id, EPOLLIN)) {
        // Removes the entry just made, since no close() will come to do it. The count rises only
        // once the connection is registered, and close() takes it down again.
        if (fromSource == 0) perSource_.erase(source);
        continue;
      }
      ++fromSource;
      Conn c;
      c.id = id;
      c.fd = std::move(owned);
      c.source = std::move(source);
      c.deadline = Clock::now() + limits_.requestTimeout;
      c.events = EPOLLIN;
      conns_.emplace(id, std::move(c));
    }
  }

  // After close(c) the reference is dead, so each path returns right behind it.
  void serve(Conn& c, std::uint32_t events) {
    if (c.draining) {
      if (!drain(c)) close(c);
      return;
    }
    // No further request is read while an answer is pending, so a client that does not take its
    // answers cannot make the queue grow. Hang-ups and errors go this way too, because read() then
    // tells what happened.
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && c.out.empty()) {
      if (!readRequests(c)) return close(c);
    }
    if (!c.out.empty() && !writeOut(c)) return close(c);
    // Also right after writeOut() has begun to drain: `out` is empty then, and EPOLLIN is what
    // draining waits for.
    std::uint32_t want = c.out.empty() ? EPOLLIN : EPOLLOUT;
    if (want != c.events) {
      epoll_event ev{};
      ev.events = want;
      ev.data.u64 = c.id;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
      c.events = want;
    }
  }

  // Reads what came and answers the first complete request; false when the
  // connection is done (failed, or ended by the client with nothing left
  // to answer).
  bool readRequests(Conn& c) {
    char buf[4096];
    bool ended = false;
    // The size is checked before each read, so `in` can pass the bound by at most one buffer: with
    // a bound of 8192 it holds 12288 bytes at most.
    while (c.in.size() <= limits_.maxRequestBytes) {
      ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        ended = true;
        break;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno != EINTR) return false;
    }
    // Also tried when the client has ended its side, since it may still be waiting to read the
    // answer.
    answer(c);
    if (!ended) return true;
    c.closeAfter = true;  // the answer still goes out
    return !c.out.empty();
  }

  // Queues the answer to the request at the front of `in`, if it has come.
  void answer(Conn& c) {
    // The search stops at the bound, so a head that ends beyond it counts as too large even if its
    // end has already been read. A result of 0 means that the end has not come yet.
    auto found =
        headEnd(std::string_view(c.in).substr(0, std::min(c.in.size(), limits_.maxRequestBytes)));
    if (!found) return refuse(c, "400 Bad Request");
    std::size_t end = *found;
    if (end == 0) {
      if (c.in.size() >= limits_.maxRequestBytes) {
        refuse(c, "431 Request Header Fields Too Large");
      }
      return;
    }
    auto head = parseRequestHead(std::string_view(c.in).substr(0, end));
    if (!head) return refuse(c, "400 Bad Request");
    c.in.erase(0, end);
    c.closeAfter = !head->keepAlive;
    // The path is judged before the method, so a POST to another path gets 404 and not 405.
    if (head->path != "/metrics") {
      c.out = plain("404 Not Found", "", head->keepAlive);
    } else if (head->method != "GET") {
      c.out = plain("405 Method Not Allowed", "Allow: GET\r\n", head->keepAlive);
    } else {
      // render_ runs on this thread: every connection waits while it works, and it must be fit to
      // run beside the program's other threads.
      c.out = response("200 OK", "", "text/plain; version=0.0.4; charset=utf-8", render_(),
                       head->keepAlive);
    }
    c.sent = 0;
  }

  // After a refused request it is unknown where the next one would begin, so the input is dropped
  // and the connection is not kept.
  void refuse(Conn& c, std::string_view status) {
    c.in.clear();
    c.out = plain(status, "", false);
    c.sent = 0;
    c.closeAfter = true;
  }

  // Writes what it can; false when the connection is done.
  bool writeOut(Conn& c) {
    while (c.sent < c.out.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
      // by default end the process.
      ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      // The rest stays in `out`; serve() then asks for EPOLLOUT and the writing goes on from
      // `sent`.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    c.out.clear();
    c.sent = 0;
    if (c.closeAfter) {
      ::shutdown(c.fd.get(), SHUT_WR);
      c.draining = true;
      return drain(c);
    }
    // The next request's time starts now; one that already came is answered.
    c.deadline = Clock::now() + limits_.requestTimeout;
    // A client may send several requests at once. Those already in `in` cause no new EPOLLIN, so
    // they have to be answered from here.
    answer(c);
    return c.out.empty() || writeOut(c);
  }

  // Reads and drops what came; false once the client closed.
  static bool drain(Conn& c) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      // Only "nothing more for now" keeps the connection; its end and real errors both give false.
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  // Connections past their deadline: told so when nothing of an answer went
  // yet, then closed.
  void expire() {
    auto now = Clock::now();
    if (acceptPaused_ && now >= resumeAccept_) {
      acceptPaused_ = false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenerId;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &ev);
    }
    // The ids are collected first because close() erases from the map that this loop walks.
    std::vector<std::uint64_t> late;
    for (const auto& [id, c] : conns_) {
      if (now >= c.deadline) late.push_back(id);
    }
    for (std::uint64_t id : late) {
      Conn& c = conns_.at(id);
      // Once an answer is under way, a 408 would land in the middle of it. The send is a single
      // try whose result does not matter, as the connection is closed anyway. Idle kept
      // connections get it too.
      if (c.out.empty() && !c.draining) {
        std::string text = plain("408 Request Timeout", "", false);
        (void)::send(c.fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      close(c);
    }
  }

  void close(Conn& c) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
    if (auto it = perSource_.find(c.source); it != perSource_.end() && --it->second == 0) {
      perSource_.erase(it);
    }
    conns_.erase(c.id);
  }

  // Once the thread runs, these fields are used by it alone, except that address() reads
  // listener_. That is why there is no lock.
  Fd listener_;
  Render render_;
  MetricsHttpLimits limits_;
  Log log_;
  Fd epoll_;
  // A std::map keeps references to its elements valid while others are added or erased, which the
  // Conn& parameters rely on.
  std::map<std::uint64_t, Conn> conns_;
  std::map<std::string, std::size_t> perSource_;  // open connections by source
  std::uint64_t nextId_ = 2;
  bool acceptPaused_ = false;
  Clock::time_point resumeAccept_{};
};

// Setup errors reach the caller because the thread starts last. On failure there is no thread yet,
// and the destructor skips the join.
Result<std::unique_ptr<MetricsHttp>> MetricsHttp::start(Fd listener, Render render,
                                                        MetricsHttpLimits limits, Log log) {
  std::unique_ptr<MetricsHttp> m(new MetricsHttp());
  m->stop_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m->stop_.valid()) return fail(std::string("eventfd: ") + std::strerror(errno));
  m->loop_ = std::make_unique<Loop>(std::move(listener), std::move(render), limits, std::move(log));
  if (auto r = m->loop_->prepare(m->stop_.get()); !r) return std::unexpected(r.error());
  // The bare pointer holds because the destructor joins the thread before loop_ is destroyed.
  m->thread_ = std::thread([loop = m->loop_.get()] { loop->run(); });
  return m;
}

MetricsHttp::~MetricsHttp() {
  if (thread_.joinable()) {
    // Nobody reads the counter, so the eventfd stays readable and the request to stop cannot be
    // missed. The join waits for a render_ call under way.
    std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
}

// Asks the socket itself, so a listener bound to port 0 shows the port it was given. IPv6
// addresses get brackets, as in [::1]:9100, to keep the port apart; on failure the result is "?".
std::string MetricsHttp::address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(loop_->listener(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(s6->sin6_port));
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(s4->sin_port));
}

}  // namespace meshproto
