#include "door.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "bridge.h"
#include "loop_time.h"

namespace meshnet::quic {

namespace {

constexpr std::size_t kMaxHandshakeBytes = 64u << 10;
constexpr int kAcceptsPerTurn = 256;
constexpr Timestamp kAcceptRetry = 100'000'000;  // after running out of descriptors

struct Door {
  Engine& eng;  // the listener's
  DoorSettings settings;
  DoorDial dial;
  DoorLoops loops;
  void log(const std::string& line) const {
    if (!line.empty() && settings.log) settings.log(line);
  }
};

class DoorConn final : public FdHandler {
 public:
  DoorConn(std::shared_ptr<Door> door, Engine& eng, int fd)
      : door_(std::move(door)), eng_(eng), fd_(fd), key_(fd) {}
  ~DoorConn() override {
    if (timer_) eng_.cancelTimer(timer_);
    if (fd_ >= 0) ::close(fd_);
  }

  void begin() {
    client_ = door_->settings.newClient();
    const auto limit = door_->settings.handshake;
    if (limit != std::chrono::milliseconds::max()) {
      handshakeEnd_ = std::chrono::steady_clock::now() + limit;
      timer_ = eng_.addTimer(loopTimeOf(handshakeEnd_), [this] {
        timer_ = 0;
        if (!dialling_) end("i/o timeout");
      });
    }
  }

  void onEvents(std::uint32_t ev) override {
    if (dialling_ || done_) return;
    if (!(ev & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) return;
    auto buf = eng_.scratch();
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), std::min<std::size_t>(buf.size(), 4096), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        end("read: " + net::errText(errno));
        return;
      }
      if (n == 0) {
        if (!parse()) return;
        end("EOF");
        return;
      }
      in_.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
      if (in_.size() > kMaxHandshakeBytes) {
        // A client may send ahead of its answer (a body behind its head):
        // the protocol has the first word on what it has so far.
        if (!parse()) return;
        if (in_.size() <= kMaxHandshakeBytes) continue;
        end("handshake too long");
        return;
      }
    }
    parse();
  }

 private:
  // Runs the protocol over what came; false once the client is done with.
  bool parse() {
    for (;;) {
      const std::size_t before = in_.size();
      DoorStep st = client_->onBytes(in_);
      send(st.reply);
      switch (st.kind) {
        case DoorStep::kMore:
          if (in_.size() == before || in_.empty()) return true;
          continue;
        case DoorStep::kDial:
          startDial(st.host, st.port);
          return false;
        case DoorStep::kClose:
        case DoorStep::kCarry:
          door_->log(st.log);
          close();
          return false;
        case DoorStep::kHandOver:
          handOver();
          return false;
      }
    }
  }

  void end(const std::string& why) {
    if (done_) return;
    door_->log(client_->onEnd(in_, why));
    close();
  }

  void close() {
    done_ = true;
    if (!left_) eng_.removeFd(key_);  // destroys this after the event
  }

  void handOver() {
    if (!door_->settings.handOver) {
      close();
      return;
    }
    int fd = std::exchange(fd_, -1);
    close();  // out of the loop's set before the descriptor goes
    door_->settings.handOver(fd, std::move(in_));
  }

  void send(const std::string& bytes) {
    if (bytes.empty()) return;
    // Replies are a few bytes on a fresh connection: the socket takes them
    // whole, or the client is gone.
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  void startDial(const std::string& host, const std::string& port) {
    dialling_ = true;
    auto addr = door_->settings.address(host, port);
    if (!addr) {
      dialled(std::unexpected(addr.error()));
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + door_->settings.dial;
    if (door_->loops.carry) {
      // The client leaves this loop for the dial: its answer, the reply and
      // the bridge all come on the loop of the stream. After this event, so
      // that nothing runs this client on two loops at once.
      eng_.later([&eng = eng_, door = door_, key = key_, deadline, to = *addr] {
        std::shared_ptr<FdHandler> held = eng.releaseFd(key);
        auto* self = static_cast<DoorConn*>(held.get());
        if (!self) return;
        self->leaveLoop();
        door->dial(deadline, to,
                   [self, held](meshproto::Result<ConnPtr> r) { self->dialled(std::move(r)); });
      });
      return;
    }
    std::weak_ptr<int> alive = alive_;
    door_->dial(deadline, *addr, [this, alive](meshproto::Result<ConnPtr> r) {
      if (alive.expired()) {
        if (r && *r) (*r)->close();
        return;
      }
      dialled(std::move(r));
    });
  }

  // Out of the loop's table and timers: what is left runs on another loop.
  void leaveLoop() {
    if (timer_) eng_.cancelTimer(std::exchange(timer_, 0));
    left_ = true;
  }

  void dialled(meshproto::Result<ConnPtr> r) {
    if (done_) {
      if (r && *r) (*r)->close();
      return;
    }
    meshproto::Result<> outcome =
        r ? meshproto::Result<>{} : meshproto::Result<>(std::unexpected(r.error()));
    DoorStep st = client_->onDialed(outcome);
    if (st.kind != DoorStep::kCarry || !r) {
      send(st.reply);
      door_->log(st.log);
      if (r && *r) (*r)->close();
      close();
      return;
    }
    // The handshake's time covers the dial too: once it has passed, the
    // reply counts as a failed write.
    if (handshakeEnd_ != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() >= handshakeEnd_) {
      (*r)->close();
      close();
      return;
    }
    send(st.reply);
    BridgeSetup s;
    s.fd = std::exchange(fd_, -1);
    s.stream = std::move(*r);
    s.early = std::move(in_);
    close();  // the descriptor goes on in the bridge
    if (door_->loops.carry) {
      door_->loops.carry(std::move(s));
    } else {
      startBridge(eng_, std::move(s));
    }
  }

  std::shared_ptr<Door> door_;
  Engine& eng_;  // the loop that serves the client
  int fd_;
  const int key_;  // the descriptor's number in the loop's table
  std::unique_ptr<DoorClient> client_;
  std::string in_;
  std::chrono::steady_clock::time_point handshakeEnd_{};
  Engine::TimerId timer_ = 0;
  bool dialling_ = false;
  bool done_ = false;
  bool left_ = false;  // the loop gave it up (leaveLoop)
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The client's handshake on the loop `eng` (its thread).
void serve(const std::shared_ptr<Door>& door, Engine& eng, int fd) {
  auto h = std::make_unique<DoorConn>(door, eng, fd);
  DoorConn* p = h.get();
  if (auto ok = eng.addFd(fd, EPOLLIN | EPOLLRDHUP, std::move(h)); !ok) return;
  p->begin();
}

class DoorListener final : public FdHandler {
 public:
  DoorListener(std::shared_ptr<Door> door, int fd) : door_(std::move(door)), fd_(fd) {}
  ~DoorListener() override {
    if (retry_) door_->eng.cancelTimer(retry_);
    ::close(fd_);
  }

  void onEvents(std::uint32_t) override { acceptSome(); }

 private:
  void acceptSome() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // Out of descriptors (or memory): the clients wait in the backlog.
        door_->log("accept: " + net::errText(errno));
        again(kAcceptRetry);
        return;
      }
      // Replies and requests are small writes that wait for no more.
      int one = 1;
      (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve(door_, door_->eng, c);
    }
    again(0);  // more may wait: after the others' turn
  }

  void again(Timestamp after) {
    if (retry_) return;
    retry_ = door_->eng.addTimer(nowTs() + after, [this] {
      retry_ = 0;
      acceptSome();
    });
  }

  std::shared_ptr<Door> door_;
  int fd_;
  Engine::TimerId retry_ = 0;
};

}  // namespace

meshproto::Result<> startDoor(Engine& eng, int listenFd, DoorSettings settings, DoorDial dial,
                              DoorLoops loops) {
  auto door = std::make_shared<Door>(eng, std::move(settings), std::move(dial), std::move(loops));
  auto h = std::make_unique<DoorListener>(door, listenFd);
  DoorListener* p = h.get();
  if (auto ok = eng.addFd(listenFd, EPOLLIN, std::move(h)); !ok) return ok;
  p->onEvents(EPOLLIN);  // clients that came before
  return {};
}

}  // namespace meshnet::quic
