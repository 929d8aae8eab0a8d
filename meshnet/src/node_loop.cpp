// The node's work on its event loops (meshnet/loop.h): bridges, dials that
// do not wait. Each call hands its work to the loop of the stream's
// session; what the loop never takes (the node closed meanwhile) is closed
// by the holder it travelled in. A dial that a loop started reports back on
// that loop.
#include <fcntl.h>
#include <unistd.h>

#include "node_impl.h"
#include "quic/bridge.h"
#include "quic/door.h"
#include "quic/loop_time.h"
#include "quic/mesh_stream.h"

namespace meshnet {

namespace {

// A socket and a stream on their way to the loop.
struct BridgeParcel {
  int fd = -1;
  ConnPtr stream;
  BridgeOptions options;
  ~BridgeParcel() {
    if (fd < 0) return;
    ::close(fd);
    if (stream) stream->close();
    if (options.done) options.done();
  }
};

// A dial that waits on the loop for the peer's answer.
struct LoopDial {
  std::shared_ptr<quic::StreamCore> core;
  std::string address, local, remote;
  std::shared_ptr<PeerStats> stats;
  DialDone done;
  quic::Engine* eng = nullptr;     // the stream's loop
  quic::Engine* caller = nullptr;  // the loop that dialled, if another
  quic::Engine::TimerId timer = 0;

  void finish(meshproto::Result<ConnPtr> r) {
    if (!done) return;
    core->onLoopEvent = nullptr;
    if (timer) eng->cancelTimer(std::exchange(timer, 0));
    auto fn = std::move(done);
    done = nullptr;
    if (!caller) {
      fn(std::move(r));
      return;
    }
    // Dropped unrun (that loop stopped), the stream closes with the result.
    auto held = std::make_shared<meshproto::Result<ConnPtr>>(std::move(r));
    caller->later([fn = std::move(fn), held] { fn(std::move(*held)); });
  }
  void fault(const std::string& why) {
    core->abort();
    finish(meshproto::fail(dialError(address, why)));
  }
  void check() {
    auto line = core->takeLine(4096);
    if (!line) return;
    if (!*line) {
      fault(line->error().message);
      return;
    }
    auto answer = wire::parseLine(**line);
    if (!answer) {
      fault("bad answer from the peer");
      return;
    }
    if (!wire::boolean(*answer, "ok")) {
      std::string reason = wire::str(*answer, "error");
      core->close();
      finish(meshproto::fail(dialError(address, reason.empty() ? "connection refused" : reason)));
      return;
    }
    core->setStats(stats);
    finish(ConnPtr(std::make_unique<quic::MeshStream>(core, local, remote)));
  }
};

}  // namespace

quic::EngineSet* Node::Impl::runningEngine() {
  std::lock_guard lock(mu);
  return closed ? nullptr : engine.get();
}

void Node::Impl::bridge(int fd, ConnPtr stream, BridgeOptions options) {
  auto p = std::make_shared<BridgeParcel>(fd, std::move(stream), std::move(options));
  // A forward's connect is nonblocking already: one call, not two.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  quic::EngineSet* set = runningEngine();
  if (!set) return;  // the parcel closes both
  quic::Engine* eng = &set->ofStream(p->stream.get());
  eng->later([p, eng] {
    quic::BridgeSetup s;
    s.fd = std::exchange(p->fd, -1);
    s.stream = std::move(p->stream);
    s.early = std::move(p->options.early);
    s.connecting = p->options.connecting;
    s.connectBy = quic::loopTimeOf(p->options.connectBy);
    s.connectFailed = std::move(p->options.connectFailed);
    s.connected = std::move(p->options.connected);
    s.done = std::move(p->options.done);
    quic::startBridge(*eng, std::move(s));
  });
}

void Node::Impl::dialOnLoop(std::chrono::steady_clock::time_point deadline,
                            const std::string& address, DialDone done, bool onStreamsLoop) {
  auto r = route("tcp", address);
  if (!r) {
    done(std::unexpected(r.error()));
    return;
  }
  auto d = std::make_shared<LoopDial>();
  d->core = std::make_shared<quic::StreamCore>(r->eng->inbox());
  if (r->toPeer) {
    // From here a change of the rules that no longer allows it ends it.
    bool allowed = false;
    {
      std::lock_guard lock(mu);
      allowed = trackStreamLocked(r->key, r->port, false, d->core);
    }
    if (!allowed) {
      done(meshproto::fail(dialError(address, kNotAllowed)));
      return;
    }
  }
  d->address = address;
  d->local = r->local;
  d->remote = r->remote;
  d->stats = r->stats;
  d->done = std::move(done);
  d->eng = r->eng;
  if (!onStreamsLoop) {
    std::lock_guard lock(mu);
    if (engine) d->caller = engine->current();
  }
  if (d->caller == d->eng) d->caller = nullptr;
  (void)d->core->offer(std::as_bytes(std::span(r->request.data(), r->request.size())));
  const quic::Timestamp by = quic::loopTimeOf(deadline);
  // Dropped unrun (the node closed), the dial fails there and then.
  struct Guard {
    std::shared_ptr<LoopDial> d;
    ~Guard() {
      if (d && d->done) {
        auto fn = std::move(d->done);
        d->core->abort();
        fn(meshproto::fail(dialError(d->address, "use of closed network connection")));
      }
    }
  };
  auto g = std::make_shared<Guard>(d);
  r->eng->later([g, key = r->key, by] {
    auto dl = std::move(g->d);
    // The dial holds itself until it is done: by the answer, the stream's
    // end or the deadline.
    dl->core->onLoopEvent = [dl] { dl->check(); };
    if (by != quic::kNever) {
      dl->timer = dl->eng->addTimer(by, [dl] {
        dl->timer = 0;
        dl->fault("i/o timeout");
      });
    }
    dl->eng->openOnLoop(key, dl->core);
  });
}

meshproto::Result<> Node::Impl::serveDoor(int listenFd, DoorSettings settings) {
  quic::EngineSet* set = runningEngine();
  if (!set) {
    ::close(listenFd);
    return meshproto::fail("serve: the node is not up");
  }
  int flags = ::fcntl(listenFd, F_GETFL);
  if (flags >= 0) ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
  const bool several = set->size() > 1;
  auto dial = [this, several](std::chrono::steady_clock::time_point deadline,
                              const std::string& address, DialDone done) {
    dialOnLoop(deadline, address, std::move(done), several);
  };
  struct Parcel {
    int fd;
    DoorSettings settings;
    ~Parcel() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto p = std::make_shared<Parcel>(listenFd, std::move(settings));
  // The clients' handshakes run on the first loop; each client goes on to
  // the loop of its stream's session.
  quic::DoorLoops loops;
  if (set->size() > 1) {
    loops.carry = [set](quic::BridgeSetup s) {
      quic::Engine& home = set->ofStream(s.stream.get());
      quic::startBridgeOn(home, std::move(s));
    };
  }
  quic::Engine* eng = &set->first();
  eng->later([p, eng, dial, loops] {
    auto log = p->settings.log;
    if (auto ok =
            quic::startDoor(*eng, std::exchange(p->fd, -1), std::move(p->settings), dial, loops);
        !ok && log) {
      log("serve: " + ok.error().message);
    }
  });
  return {};
}

}  // namespace meshnet
