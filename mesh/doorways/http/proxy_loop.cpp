/*
 * Carries client connections on one or more epoll threads, each with its own State, and a new
 * connection stays with the State it is given to. Other threads reach a State by adding to its
 * mailbox under the lock and writing the eventfd. One pass of the loop handles socket events and
 * mail, then the turns that clients asked for, then the deadlines that have passed. Calls into a
 * client go through dispatch(), which destroys it once it has ended; the client calls back through
 * clientHost on the same thread.
 */
#include "mesh/doorways/http/proxy_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mesh/base/sys_reason.h"

namespace mesh::http {

namespace {

using Clock = std::chrono::steady_clock;

// The eventfd's tag; a client's sockets are tagged ID << 1 | upstream, with
// IDs from 1 and never reused, so that a late event finds no one.
constexpr std::uint64_t kWakeTag = 0;

// What other threads hand to the loop; what it never takes is closed.
struct mailbox {
  std::vector<std::pair<int, std::string>> taken;  // new clients
  std::vector<std::pair<std::uint64_t, meshproto::Result<int>>> dialed;

  mailbox() = default;
  mailbox(const mailbox&) = delete;
  mailbox& operator=(const mailbox&) = delete;
  ~mailbox() {
    for (auto& [fd, in] : taken) ::close(fd);
    for (auto& [id, fd] : dialed) {
      if (fd) ::close(*fd);
    }
  }
};

}  // namespace

// Held by the proxyLoop and by its own running thread, so it outlives whichever lets go first.
// Dials hold it only weakly.
struct proxyLoop::State final : clientHost, std::enable_shared_from_this<State> {
  explicit State(proxyLoopSettings s) : settings(std::move(s)) {}

  ~State() override {
    // Clients go before ep is closed: their destructors call unwatch(), which still needs it.
    clients.clear();
    if (ep >= 0) ::close(ep);
    if (wake >= 0) ::close(wake);
  }

  // clientHost, on the loop's thread.
  void watch(std::uint64_t id, int fd, bool upstream, std::uint32_t events) override {
    epoll_event ev{};
    ev.events = events;
    // Client 5 gets tag 10 for its own socket and 11 for the one to the peer. IDs start at 1, so
    // the lowest client tag is 2 and kWakeTag stays apart.
    ev.data.u64 = id << 1 | (upstream ? 1 : 0);
    if (::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
  }
  void unwatch(int fd) override { ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr); }
  void setDeadline(std::uint64_t id, Clock::time_point t) override {
    auto it = clients.find(id);
    if (it == clients.end()) return;
    // The set is keyed by time and ID, so the old pair has to go while the entry still holds the
    // old time. A time of max means no deadline and is not put in the set.
    deadlines.erase({it->second.deadline, id});
    it->second.deadline = t;
    if (t != Clock::time_point::max()) deadlines.insert({t, id});
  }
  void dial(std::uint64_t id, const std::string& host, const std::string& port) override {
    std::weak_ptr<State> weak = weak_from_this();
    settings.dial(host, port, [weak, id](meshproto::Result<int> fd) {
      auto s = weak.lock();
      // The outcome may come after the loop is gone; the socket then has no other owner and is
      // closed here.
      if (!s) {
        if (fd) ::close(*fd);
        return;
      }
      s->post([&](mailbox& box) { box.dialed.emplace_back(id, std::move(fd)); });
    });
  }
  void again(std::uint64_t id) override { turns.push_back(id); }
  void log(const std::string& line) override {
    if (settings.log) settings.log(line);
  }

  // Adds to the mailbox under the lock and wakes the loop; once it has
  // stopped, what would have gone in is closed.
  template <typename Fn>
  void post(Fn&& add) {
    bool wakeUp = false;
    {
      std::lock_guard lock(m);
      if (!stopped) {
        add(mail);
        // One write covers all mail added until the loop next clears woken.
        wakeUp = !woken;
        woken = true;
      } else {
        mailbox lost;
        add(lost);
      }
    }
    if (wakeUp) {
      std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
  }

  void stop() {
    {
      std::lock_guard lock(m);
      if (stopped) return;
      stopped = true;
    }
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Until stopped; then every client is closed.
  void run() {
    serve();
    clients.clear();
    deadlines.clear();
  }

  void serve() {
    std::vector<epoll_event> events(256);
    for (;;) {
      // Without turns or deadlines the wait has no limit. Rounding up keeps the loop from spinning
      // through the last fraction of a millisecond: 0.3 ms left waits 1 ms, not 0. With 90 s left
      // it waits 60 s, finds nothing due and waits again.
      int timeout = -1;
      if (!turns.empty()) {
        timeout = 0;
      } else if (!deadlines.empty()) {
        auto left = deadlines.begin()->first - Clock::now();
        timeout = static_cast<int>(std::clamp<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0, 60000));
      }
      int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) {
        log("vesk-mesh http: the doorway's loop: " + sysReason(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
          if (!takeMail()) return;
          continue;
        }
        dispatch(tag >> 1, [&](proxyClient& c) {
          if (tag & 1) {
            c.onUpstream(events[i].events);
          } else {
            c.onClient(events[i].events);
          }
        });
      }
      std::vector<std::uint64_t> now;
      // Swapped out first, so a client that calls again() during its turn waits for the next pass,
      // after the sockets have been polled.
      now.swap(turns);
      for (auto id : now) dispatch(id, [](proxyClient& c) { c.onTurn(); });
      const auto t = Clock::now();
      while (!deadlines.empty() && deadlines.begin()->first <= t) {
        const auto id = deadlines.begin()->second;
        deadlines.erase(deadlines.begin());
        auto it = clients.find(id);
        // The pair has left the set, so the entry must say so too; onDeadline() may then set a new
        // time.
        if (it != clients.end()) it->second.deadline = Clock::time_point::max();
        dispatch(id, [](proxyClient& c) { c.onDeadline(); });
      }
    }
  }

  // The new clients and the dials' outcomes; false once stopped.
  bool takeMail() {
    // Read before woken is cleared. Mail posted in between writes nothing but is still found by
    // the swap below. The other way round, this read could swallow the wake for mail that came
    // after the swap, and that mail would lie there until something else woke the loop.
    std::uint64_t count = 0;
    (void)!::read(wake, &count, sizeof count);
    mailbox in;
    {
      // Held only for the swap. Clients run after it is released, so a dial outcome delivered from
      // within their calls can take the lock in post().
      std::lock_guard lock(m);
      woken = false;
      if (stopped) return false;
      in.taken.swap(mail.taken);
      in.dialed.swap(mail.dialed);
    }
    for (auto& [fd, bytes] : in.taken) {
      const std::uint64_t id = nextId++;
      auto& e = clients[id];
      // The entry is in the map before start() runs, because setDeadline() ignores an ID it cannot
      // find. Leaving -1 behind keeps the mailbox from closing a socket the client now owns.
      e.client = std::make_unique<proxyClient>(*this, id, std::exchange(fd, -1), std::move(bytes),
                                               settings.limits);
      dispatch(id, [](proxyClient& c) { c.start(); });
    }
    in.taken.clear();
    for (auto& [id, fd] : in.dialed) {
      if (!clients.contains(id)) continue;  // the mailbox closes it
      // An error is left in the socket's place, so the mailbox's destructor passes over it.
      auto outcome = std::exchange(fd, meshproto::fail("taken"));
      dispatch(id, [&](proxyClient& c) { c.onDialed(std::move(outcome)); });
    }
    return true;
  }

  // The one place where a client is destroyed while the loop serves, and only after fn has
  // returned, so a client may end in the middle of its own call.
  template <typename Fn>
  void dispatch(std::uint64_t id, Fn&& fn) {
    auto it = clients.find(id);
    if (it == clients.end()) return;
    fn(*it->second.client);
    // The client may have set its deadline meanwhile: look it up again.
    it = clients.find(id);
    if (it == clients.end() || !it->second.client->ended()) return;
    deadlines.erase({it->second.deadline, id});
    clients.erase(it);
  }

  struct entry {
    std::unique_ptr<proxyClient> client;
    Clock::time_point deadline = Clock::time_point::max();
  };

  proxyLoopSettings settings;
  int ep = -1, wake = -1;
  std::thread thread;

  std::mutex m;
  bool stopped = false;  // these three under m
  bool woken = false;    // the eventfd was written since the loop last read it
  mailbox mail;

  // The loop's thread only.
  std::unordered_map<std::uint64_t, entry> clients;
  // Earliest first; the ID keeps apart clients due at the same instant. A pair here matches the
  // deadline in that client's entry.
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines;
  std::vector<std::uint64_t> turns;
  std::uint64_t nextId = 1;
};

namespace {

meshproto::Result<std::shared_ptr<proxyLoop::State>> startOne(const proxyLoopSettings& settings) {
  auto s = std::make_shared<proxyLoop::State>(settings);
  s->ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (s->ep < 0) return meshproto::fail("epoll: " + sysReason(errno));
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) return meshproto::fail("eventfd: " + sysReason(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(s->ep, EPOLL_CTL_ADD, s->wake, &ev) != 0) {
    return meshproto::fail("epoll: " + sysReason(errno));
  }
  try {
    // The thread holds the state until it ends.
    s->thread = std::thread([s] {
      ::pthread_setname_np(::pthread_self(), "http doorway");
      s->run();
    });
  } catch (const std::system_error& e) {
    return meshproto::fail(std::string("thread: ") + e.what());
  }
  return s;
}

}  // namespace

meshproto::Result<std::shared_ptr<proxyLoop>> proxyLoop::start(proxyLoopSettings settings) {
  std::shared_ptr<proxyLoop> loop(new proxyLoop());
  // At least one State is started even for 0 threads, so take() never divides by zero.
  for (std::size_t i = 0; i < std::max<std::size_t>(settings.threads, 1); ++i) {
    auto s = startOne(settings);
    if (!s) return std::unexpected(s.error());  // the loop stops those started
    loop->states_.push_back(std::move(*s));
  }
  return loop;
}

proxyLoop::~proxyLoop() {
  for (auto& s : states_) {
    s->stop();
    if (!s->thread.joinable()) continue;
    // A thread cannot join itself. When the last reference is dropped on a loop's own thread, that
    // thread is detached and its copy of the pointer keeps the State until run() returns.
    if (s->thread.get_id() == std::this_thread::get_id()) {
      s->thread.detach();
    } else {
      s->thread.join();
    }
  }
}

void proxyLoop::take(int fd, std::string in) {
  // Round robin: with three States, counts 0, 1, 2, 3 go to 0, 1, 2, 0. Relaxed order is enough,
  // since the count guards no other data.
  auto& s = states_[next_.fetch_add(1, std::memory_order_relaxed) % states_.size()];
  s->post([&](mailbox& box) { box.taken.emplace_back(fd, std::move(in)); });
}

void proxyLoop::stop() {
  // Does not wait for the threads; the destructor does. A socket given to take() from here on is
  // closed by post().
  for (auto& s : states_) s->stop();
}

}  // namespace mesh::http
