#include "bridge.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "mesh_stream.h"

namespace meshnet::quic {

namespace {

// Bytes a bridge moves in one turn before the other connections get theirs.
constexpr std::size_t kTurnBudget = 1u << 20;

class Bridge final : public FdHandler {
 public:
  Bridge(Engine& eng, BridgeSetup s, std::shared_ptr<StreamCore> core)
      : eng_(eng), s_(std::move(s)), core_(std::move(core)) {}

  ~Bridge() override {
    if (connectTimer_) eng_.cancelTimer(connectTimer_);
    core_->onLoopEvent = nullptr;
    if (s_.stream) s_.stream->close();
    if (s_.fd >= 0) ::close(s_.fd);
    if (s_.done) s_.done();
  }

  void begin() {
    core_->onLoopEvent = [this] { pumpSoon(); };
    if (s_.connecting) {
      if (s_.connectBy != kNever) {
        connectTimer_ = eng_.addTimer(s_.connectBy, [this] {
          connectTimer_ = 0;
          failConnect("i/o timeout");
        });
      }
      return;
    }
    ready();
  }

  void onEvents(std::uint32_t ev) override {
    if (s_.connecting) {
      if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s_.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        failConnect("connect: " + net::errText(err));
        return;
      }
      s_.connecting = false;
      if (connectTimer_) eng_.cancelTimer(std::exchange(connectTimer_, 0));
      ready();
    }
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) readable_ = true;
    if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) writable_ = true;
    pump();
  }

 private:
  void ready() {
    if (s_.connected) s_.connected();
    readable_ = writable_ = true;
    if (!s_.early.empty()) {
      auto n = core_->offer(std::as_bytes(std::span(s_.early.data(), s_.early.size())));
      if (!n || *n < s_.early.size()) inEnded_ = true;  // a tiny buffer never fills
      std::string().swap(s_.early);
    }
    pump();
  }

  void failConnect(const std::string& why) {
    auto back = std::move(s_.stream);
    auto fn = std::move(s_.connectFailed);
    if (fn) s_.done = nullptr;  // the next try brings its own
    core_->onLoopEvent = nullptr;
    ::close(s_.fd);
    s_.fd = -1;
    finish();
    if (fn) {
      fn(std::move(back), why);
    } else if (back) {
      back->close();
    }
  }

  void pump() {
    if (finished_ || s_.connecting) return;
    if (!inEnded_) pumpIn();
    if (!outEnded_) pumpOut();
    if (inEnded_ && outEnded_) {
      finish();
      return;
    }
    // Stopped at the budget with more to move: another turn after the others.
    if ((readable_ && !inEnded_ && inBudgetCut_) || (writable_ && !outEnded_ && outBudgetCut_)) {
      pumpSoon();
    }
  }

  // The stream's events (a packet's bytes, acknowledgements) come one
  // packet at a time: the bridge moves bytes once after the batch of
  // datagrams the loop reads, not a socket call per packet.
  void pumpSoon() {
    if (again_) return;
    again_ = true;
    eng_.later([self = this, fd = s_.fd, &eng = eng_] {
      if (eng.handlerAt(fd) != self) return;  // ended meanwhile
      self->again_ = false;
      self->pump();
    });
  }

  // The socket's bytes to the stream, while the send buffer has room: read
  // straight into the stream's send buffer, which QUIC sends from.
  void pumpIn() {
    inBudgetCut_ = false;
    std::size_t moved = 0;
    while (readable_) {
      if (moved >= kTurnBudget) {
        inBudgetCut_ = true;
        return;
      }
      auto space = core_->appendSpace();
      if (!space) {
        endIn();
        return;
      }
      if (space->empty()) return;  // acknowledgements make room, and call again
      ssize_t n = ::recv(s_.fd, space->data(), space->size(), MSG_DONTWAIT);
      const int err = errno;
      core_->appended(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n < 0) {
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          readable_ = false;
          return;
        }
        endIn();
        return;
      }
      if (n == 0) {
        endIn();
        return;
      }
      moved += static_cast<std::size_t>(n);
    }
  }

  void endIn() {
    inEnded_ = true;
    readable_ = false;
    (void)core_->closeWrite();
  }

  // The stream's bytes to the socket, while it takes them.
  void pumpOut() {
    outBudgetCut_ = false;
    std::size_t moved = 0;
    while (writable_) {
      if (moved >= kTurnBudget) {
        outBudgetCut_ = true;
        return;
      }
      iovec iov[16];
      auto h = core_->peekReceived(iov, std::size(iov));
      if (h.count == 0) {
        if (h.fin || !h.error.empty()) endOut();
        return;
      }
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = h.count;
      ssize_t n = ::sendmsg(s_.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          writable_ = false;
          return;
        }
        endOut();
        return;
      }
      core_->consumeReceived(static_cast<std::size_t>(n));
      moved += static_cast<std::size_t>(n);
    }
  }

  void endOut() {
    outEnded_ = true;
    ::shutdown(s_.fd, SHUT_WR);
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    core_->onLoopEvent = nullptr;
    if (s_.fd >= 0) {
      eng_.removeFd(s_.fd);  // destroys this bridge after the event
    }
  }

  Engine& eng_;
  BridgeSetup s_;
  std::shared_ptr<StreamCore> core_;
  Engine::TimerId connectTimer_ = 0;
  bool readable_ = false, writable_ = false;
  bool inEnded_ = false, outEnded_ = false;
  bool inBudgetCut_ = false, outBudgetCut_ = false;
  bool again_ = false;
  bool finished_ = false;
};

}  // namespace

void startBridge(Engine& eng, BridgeSetup setup) {
  auto* ms = dynamic_cast<MeshStream*>(setup.stream.get());
  const int fd = setup.fd;
  if (!ms) {
    if (setup.stream) setup.stream->close();
    ::close(fd);
    if (setup.done) setup.done();
    return;
  }
  auto core = ms->core();
  auto b = std::make_unique<Bridge>(eng, std::move(setup), std::move(core));
  Bridge* p = b.get();
  // Not taken, the bridge is dropped there and closes both ends.
  if (auto ok = eng.addFd(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP, std::move(b)); !ok) return;
  p->begin();
}

void startBridgeOn(Engine& eng, BridgeSetup setup) {
  if (eng.onLoopThread()) {
    startBridge(eng, std::move(setup));
    return;
  }
  // What the loop never takes closes both ends where it is dropped.
  struct Parcel {
    BridgeSetup s;
    ~Parcel() {
      if (s.fd < 0) return;
      ::close(s.fd);
      if (s.stream) s.stream->close();
      if (s.done) s.done();
    }
  };
  auto p = std::make_shared<Parcel>(std::move(setup));
  eng.later([p, &eng] {
    BridgeSetup s = std::move(p->s);
    p->s.fd = -1;
    startBridge(eng, std::move(s));
  });
}

}  // namespace meshnet::quic
