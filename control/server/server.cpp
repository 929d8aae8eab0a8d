/*
 * Runs the control server on one epoll loop. make() opens the sockets, the store workers and the
 * initial state, and registers descriptors under ids; run() waits, dispatches by id and then does
 * the work that handlers only flagged, such as reloads, session writes and the peer fan-out. Input
 * goes from readable() to processLines() or a frame handler, and output through send() and
 * flush(), after which updateInterest() matches the epoll mask to what is left. close() marks a
 * connection dead and parks it in graveyard_ until the round ends, so references held further up
 * the call stack stay valid.
 */
#include "control/server/server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "control/base/crypto.h"
#include "control/base/log.h"
#include "control/base/udp_socket.h"
#include "control/identity/https_get.h"

namespace control {

namespace {

constexpr std::uint64_t kStopId = 3;
constexpr std::size_t kReadChunk = 64 * 1024;
// Keeps one busy connection from holding up the loop: four full reads of kReadChunk use it up.
constexpr std::size_t kReadBudget = 256 * 1024;  // per connection and event

Result<void> watch(int epollFd, int fd, std::uint64_t id, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  // Events carry an id and not a pointer, so an event for a connection closed earlier in the same
  // batch finds nothing in find() and is skipped.
  ev.data.u64 = id;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return fail(std::string("epoll: ") + std::strerror(errno));
  }
  return {};
}

std::string defaultRelayName() {
  // The spare zero byte ends the string even when gethostname() cuts a long name without
  // terminating it.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "relay";
  return host;
}

}  // namespace

// The initialisers read options_ and not the moved-from parameter, so options_ must stay declared
// before the members built from it. A pendingPerMinute of 0 works as 1.
ControlServer::ControlServer(ServerOptions options)
    : options_(std::move(options)),
      directory_(options_.domain),
      unauthenticated_(sourceBounds(options_)),
      loginBudget_(loginBounds(options_)),
      pendingRates_(std::max<std::size_t>(1, options_.pendingPerMinute), std::chrono::minutes(1)),
      readBuf_(kReadChunk) {}

ControlServer::~ControlServer() {
  // The path is set only once this server has bound the socket, so one that went without does not
  // remove another server's.
  if (!pokePath_.empty()) ::unlink(pokePath_.c_str());
}

Result<std::unique_ptr<ControlServer>> ControlServer::make(ServerOptions options,
                                                           const StoreOpener& opener) {
  if (options.relayName.empty()) options.relayName = defaultRelayName();
  std::unique_ptr<ControlServer> s(new ControlServer(std::move(options)));
  // `options` has been moved from by now; the rest reads the stored copy.
  const ServerOptions& o = s->options_;
  auto id = randomHex(8);
  if (!id) return std::unexpected(id.error());
  s->serverId_ = std::move(*id);
  if (!o.tlsCert.empty() || !o.tlsKey.empty()) {
    if (o.tlsCert.empty() || o.tlsKey.empty()) {
      return fail("--tls-cert and --tls-key go together");
    }
    auto ctx = serverTlsContext(o.tlsCert, o.tlsKey);
    if (!ctx) return std::unexpected(ctx.error());
    s->tls_ = std::move(*ctx);
  }
  s->epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!s->epoll_.valid()) return fail(std::string("epoll: ") + std::strerror(errno));
  auto listeners = listenTcpAndUdp(o.listen);
  if (!listeners) return std::unexpected(listeners.error());
  s->listener_ = std::move(listeners->tcp);
  s->udp_ = std::move(listeners->udp);
  s->udpMapping_ = std::move(listeners->udpMapping);
  if (auto r = s->startMetrics(); !r) return std::unexpected(r.error());
  if (auto r = watch(s->epoll_.get(), s->udp_.get(), kUdpId, EPOLLIN); !r) {
    return std::unexpected(r.error());
  }
  if (!s->udpMapping_.valid()) {
    logLine(
        "warning: udp port after the listener's is taken: nodes cannot tell how their NAT "
        "maps ports");
  } else if (auto r = watch(s->epoll_.get(), s->udpMapping_.get(), kUdpMappingId, EPOLLIN); !r) {
    return std::unexpected(r.error());
  }
  if (s->options_.relayAddress.empty()) {
    // Other servers cannot dial a wildcard address: they get the computer's
    // name with the listener's port.
    std::string bound = s->address();
    auto hp = splitHostPort(bound);
    // An address that does not split counts as no wildcard and is passed on as it is.
    bool wildcard = hp && (hp->host == "0.0.0.0" || hp->host == "::");
    s->options_.relayAddress = wildcard ? defaultRelayName() + ":" + hp->port : bound;
  }
  if (!o.stateDir.empty()) {
    // A second server of the same folder goes without: it notices the short
    // commands' changes by polling.
    auto poke = listenUnix(o.stateDir + "/control.sock");
    if (poke) {
      s->poke_ = std::move(*poke);
      s->pokePath_ = o.stateDir + "/control.sock";
      if (auto r = watch(s->epoll_.get(), s->poke_.get(), kPokeId, EPOLLIN); !r) {
        return std::unexpected(r.error());
      }
    } else {
      logLine("no poke socket: " + poke.error().message);
    }
  }
  if (auto r = watch(s->epoll_.get(), s->listener_.get(), kListenerId, EPOLLIN); !r) {
    return std::unexpected(r.error());
  }
  auto workers = StoreWorkers::make(opener, o.storeWorkers);
  if (!workers) return std::unexpected(workers.error());
  s->workers_ = std::move(*workers);
  s->issuerKeys_ = std::make_shared<IssuerKeys>(httpsGet, o.jwksRefetch);
  s->timeStoreCalls();  // before the first job
  if (auto r = watch(s->epoll_.get(), s->workers_->fd(), kWorkersId, EPOLLIN); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = s->loadInitial(); !r) return std::unexpected(r.error());
  s->startRelayPeers();
  return s;
}

std::string ControlServer::address() const {
  return localAddress(listener_.get());
}

Result<void> ControlServer::run(int stopFd) {
  if (auto r = watch(epoll_.get(), stopFd, kStopId, EPOLLIN); !r) return r;
  // Six ticks fit into deadAfter, within bounds: 3 s gives a tick of 500 ms, while 60 s gives 1 s
  // and not 10 s.
  const auto tickEvery = std::clamp<std::chrono::milliseconds>(
      options_.deadAfter / 6, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  auto nextTick = Clock::now() + tickEvery;
  lastPoll_ = Clock::now();
  std::vector<epoll_event> events(512);
  bool stopping = false;
  while (!stopping) {
    metrics_.setNodes({directory_.size(), directory_.onlineCount(), onlineConns_.size(),
                       pendingConns_.size(), relayLinks_.size(), keysExpiringSoon_});
    // With peer changes waiting, the loop also wakes when the gap since the last fan-out has
    // passed, if that is before the next tick.
    auto wakeAt = peersDirty_ ? std::min(nextTick, lastFanOut_ + kFanOutGap) : nextTick;
    // Rounded up, as epoll_wait() counts whole milliseconds: rounded down, the last fraction would
    // be spent spinning with a timeout of 0.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now());
    // A time already past must give 0, since a negative timeout waits without end.
    int timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
    // After EINTR n is -1: the event loop below is skipped, but the timed work still runs.
    if (n < 0 && errno != EINTR) {
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, stopFd, nullptr);
      return fail(std::string("epoll: ") + std::strerror(errno));
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
      std::uint32_t ev = events[static_cast<std::size_t>(i)].events;
      if (id == kStopId) {
        // Only a flag, so the rest of the batch and the work after it are still done before the
        // loop ends.
        stopping = true;
      } else if (id == kListenerId) {
        acceptAll(listener_.get(), false);
      } else if (id == kPokeId) {
        acceptAll(poke_.get(), true);
      } else if (id == kUdpId) {
        readProbes(udp_.get(), false);
      } else if (id == kUdpMappingId) {
        readProbes(udpMapping_.get(), true);
      } else if (id == kWorkersId) {
        workers_->deliver();
      } else if (id == kFeedId) {
        feedReadable();
      } else if (Conn* c = find(id)) {
        handleEvent(*c, ev);
      }
    }
    if (Clock::now() >= nextTick) {
      tick();
      // Counted from the end of the tick, so a slow one does not cause a burst of late ticks.
      nextTick = Clock::now() + tickEvery;
    }
    // Done after the whole batch, so that many events asking for a reload cost one.
    if (reloadWanted_ || changesWanted_) readChanges();
    if (!sessionQueue_.empty()) writeSessions();
    if (peersDirty_ && Clock::now() >= lastFanOut_ + kFanOutGap) fanOut();
    graveyard_.clear();
  }
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, stopFd, nullptr);
  logLine("stopping; " + std::to_string(conns_.size()) + " connections closed");
  // Marked here and not through close(), so the per-node offline steps do not run for each
  // connection; stopInStore() is called once instead.
  for (auto& [id, c] : conns_) c->dead = true;
  conns_.clear();
  clusterSecret_.clear();  // no relay between servers while stopping
  stopInStore();
  return {};
}

Conn* ControlServer::find(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second->dead) return nullptr;
  return it->second.get();
}

void ControlServer::acceptAll(int listenFd, bool poke) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd =
        ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop listening until the next tick instead of
        // waking up for the same pending connection over and over.
        logLine(std::string("accept: ") + std::strerror(errno) + "; pausing new connections");
        epoll_event ev{};
        // The mask stays 0, so the listener remains registered but reports no new connections.
        ev.data.u64 = poke ? kPokeId : kListenerId;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listenFd, &ev);
        acceptPaused_ = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                 errno != ECONNABORTED) {
        logLine(std::string("accept: ") + std::strerror(errno));
      }
      // Any error ends this round. The listeners are watched level-triggered, so connections still
      // waiting are reported again unless accepting was paused.
      return;
    }
    if (!poke) noDelayTcp(fd);
    Fd owned(fd);
    // The local poke socket gets no TLS context even when the server has one.
    auto stream = Stream::make(std::move(owned), poke ? nullptr : tls_.get());
    if (!stream) {
      logLine("accept: " + stream.error().message);
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->id = nextId_++;
    c->stream = std::move(*stream);
    c->role = poke ? Role::Poke : Role::Fresh;
    c->source = poke ? "local" : sourceOf(ss);
    c->lastHeard = c->lastPing = c->acceptedAt = Clock::now();
    c->events = EPOLLIN;
    if (!poke && !admitSource(*c)) continue;  // closed with c
    if (auto r = watch(epoll_.get(), c->stream->fd(), c->id, EPOLLIN); !r) {
      logLine("accept: " + r.error().message);
      // The connection never enters conns_, so close() does not run for it and its call is made
      // here.
      leaveUnauthenticated(*c);
      continue;
    }
    conns_.emplace(c->id, std::move(c));
  }
}

void ControlServer::handleEvent(Conn& c, std::uint32_t events) {
  // For a link this server dialled, the first event tells how the connect went. This comes before
  // the EPOLLERR test so that finishDial() sees a failed connect too; after false, the connection
  // is not touched again.
  if (c.peerLink && c.peerLink->connecting && !finishDial(c, events)) return;
  if ((events & EPOLLERR) != 0) {
    close(c);  // reset or failed: nothing more goes either way
    return;
  }
  bool hangUp = (events & EPOLLHUP) != 0;
  if (hangUp && c.closing) {
    close(c);  // both directions are down and nothing is left to read
    return;
  }
  // A hang-up is read as well, to take what came before the end. EPOLLOUT counts when the stream
  // itself waits to write, as a TLS read can need that before it goes on.
  bool wantRead =
      (events & EPOLLIN) != 0 || hangUp || ((events & EPOLLOUT) != 0 && c.stream->needsWritable());
  if (wantRead) readable(c);
  // Each step may close the connection; the object lives on until the round ends, so its dead flag
  // can be tested.
  if (!c.dead) flush(c);
  if (!c.dead) updateInterest(c);
}

void ControlServer::readable(Conn& c) {
  std::size_t budget = kReadBudget;
  while (!c.dead && budget > 0) {
    if (c.closing) return;
    IoResult r = c.stream->read(readBuf_.data(), readBuf_.size());
    if (r.status == Io::WouldBlock) return;
    if (r.status == Io::Failed) {
      close(c);
      return;
    }
    if (r.status == Io::End) {
      // The end of a poke connection asks for a reload by itself, whether or not it sent a line.
      if (c.role == Role::Poke) reloadWanted_ = true;
      close(c);
      return;
    }
    budget -= std::min(budget, r.bytes);
    c.lastHeard = Clock::now();
    // The role is looked at after each read, because a line just handled may have turned the
    // connection to frames.
    if (c.role == Role::RelayLink) {
      relayFrames(c, readBuf_.data(), r.bytes);
    } else if (c.role == Role::ServerLink) {
      peerLinkFrames(c, readBuf_.data(), r.bytes);
    } else {
      c.in.append(readBuf_.data(), r.bytes);
      processLines(c);
    }
  }
}

namespace {

// Roles whose connections send lines (the others send frames).
bool carriesLines(Role role) {
  return role != Role::RelayLink && role != Role::ServerLink;
}

// Roles whose next line may turn the connection to frames: the bytes behind
// it are the first frames, which the sign-in's handler takes from the buffer.
bool framesMayFollow(Role role) {
  return role == Role::RelayChallenged || role == Role::ServerLinkChallenged ||
         role == Role::ServerLinkProving;
}

}  // namespace

void ControlServer::processLines(Conn& c) {
  // One pass over what was read: each line is taken at an offset and the
  // buffer is moved up once at the end, so that a read of many short lines
  // costs its length and not its length times its lines.
  std::size_t start = 0;
  std::string line;
  // The role is tested before each line: once a handler switches to frames, the bytes left are no
  // longer lines.
  while (!c.dead && !c.closing && carriesLines(c.role)) {
    // After sign-in, "ab\r\n\ncd" gives "ab" (start 4), then an empty line that is skipped (start
    // 5), and "cd" stays in the buffer until its newline comes.
    auto nl = c.in.find('\n', start);
    if (nl == std::string::npos) break;
    line.assign(c.in, start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (signingIn(c.role)) {
        // Nothing a node sends before it logs in is empty: such lines are
        // only a way to make the server split bytes for nothing.
        metrics_.refused(Refusal::BadMessage);
        refuse(c, "bad message: empty line before login");
      }
      continue;
    }
    if (framesMayFollow(c.role)) {
      // The handler takes frames from the front of the buffer, so the lines already used must be
      // gone before it is called.
      c.in.erase(0, start);
      start = 0;
    }
    if (c.role == Role::Poke) {
      handlePoke(c, line);
    } else if (c.role == Role::ServerLinkDialled || c.role == Role::ServerLinkProving) {
      onServerLinkReply(c, line);
    } else {
      handleLine(c, line);
    }
  }
  if (c.dead) return;
  if (c.closing) {
    c.in.clear();  // nothing more is read
    return;
  }
  // When a sign-in handler has just taken the buffer, start is 0 and nothing is removed.
  c.in.erase(0, start);
  // What is left is one unfinished line, so the buffer's size is that line's length so far.
  if (carriesLines(c.role) && c.in.size() > kMaxLineBytes) {
    metrics_.refused(Refusal::BadMessage);
    refuse(c, "bad message: line too long");
  }
}

void ControlServer::send(Conn& c, std::string line) {
  if (c.dead || c.closing) return;
  // Datagram relay links drop frames over their own cap per destination
  // instead.
  bool bounded = c.role != Role::RelayLink;
  // A peer list can be longer than the cap, so its bytes are allowed on top; otherwise a short
  // line queued behind a long list would close a node that reads normally.
  if (bounded && c.out.bytes() + line.size() > kMaxQueuedBytes + c.listBytes) {
    logLine("closed " + (c.hello.name.empty() ? std::string("a connection") : c.hello.name) +
            " from " + c.source + ": it does not read what the server sends");
    close(c);
    return;
  }
  c.out.push(std::move(line));
  flush(c);
  if (!c.dead) updateInterest(c);
}

void ControlServer::refuse(Conn& c, const std::string& message) {
  if (c.dead || c.closing) return;
  logLine("refused " + (c.hello.name.empty() ? std::string("a connection") : c.hello.name) + ": " +
          message);
  c.out.push(renderError(message));
  // flush() sends nothing while the welcome is held, so the error would stay in the queue.
  c.welcomeHeld = false;
  // From here send() and refuse() ignore the connection, and flush() closes it as soon as the
  // queue is empty.
  c.closing = true;
  c.closeBy = Clock::now() + kRefuseLinger;
  c.in.clear();
  flush(c);
  if (!c.dead) updateInterest(c);
}

void ControlServer::flush(Conn& c) {
  if (c.welcomeHeld) return;
  for (;;) {
    std::size_t queued = c.out.bytes();
    Io r = c.out.flush(*c.stream);
    // Bytes of a backlog that leave show that the other end takes them; the
    // short lines (pings, answers) alone do not, as the kernel takes those
    // from a dead peer too.
    if (queued > kBacklogBytes && c.out.bytes() < queued) c.lastDrain = Clock::now();
    if (r == Io::Failed) {
      close(c);
      return;
    }
    if (r == Io::WouldBlock) return;
    // The queue is empty.
    c.listBytes = 0;
    if (c.closing) {
      close(c);
      return;
    }
    // A list is built only when the queue is empty, so a slow reader gets the newest state and not
    // a pile of old lists. The loop then goes round once more to send it.
    if (c.role == Role::Control && c.peersWanted) {
      c.peersWanted = false;
      if (queuePeerList(c)) {
        c.listBytes = c.out.bytes();
        continue;
      }
    }
    return;
  }
}

bool ControlServer::queuePeerList(Conn& c) {
  const std::size_t queued = c.out.bytes();
  if (directory_.policyOn()) {
    // Under a policy deltas go at the fan-outs (queueAccessDeltas); what
    // is left for here is a full list of the node's class, with its rules
    // line first when they changed.
    const std::string klass = directory_.classOf(c.hello.nodeKey);
    // The rules are due again when the policy changed or the node moved to another class.
    const bool rulesDue = c.rulesVersion != directory_.policyVersion() || klass != c.accessClass;
    // A listed node that takes deltas needs nothing here while its rules stand; one that does not
    // gets a new full list when the directory's version has moved.
    if (c.listed && !rulesDue && (c.hello.deltas || c.peersVersion == directory_.version())) {
      return false;
    }
    if (rulesDue) c.out.push(directory_.rulesLine(c.hello.nodeKey));
    directory_.queueClassPeers(c.hello.nodeKey, klass, c.out,
                               c.hello.deltas ? std::optional(c.peersSeq) : std::nullopt,
                               c.hello.parts);
    metrics_.peerListQueued(PeerListKind::Full, c.out.bytes() - queued);
    c.accessClass = klass;
    c.rulesVersion = directory_.policyVersion();
    c.peersVersion = directory_.version();
    c.listed = true;
    return true;
  }
  // A node whose queue held bytes at the fan-outs gets what it missed once
  // it drains: deltas while they are few, else the newest full list.
  directory_.publish();
  if (c.hello.deltas && c.listed) {
    // A node at seq 40 with the directory at 43 gets the changes between, counted as 3 in the
    // metric, and is then noted at 43. If queueDeltas() declines, the full list below goes
    // instead.
    if (c.peersSeq == directory_.seq()) return false;
    if (directory_.queueDeltas(c.peersSeq, c.out)) {
      metrics_.peerListQueued(PeerListKind::Delta, c.out.bytes() - queued,
                              directory_.seq() - c.peersSeq);
      c.peersSeq = directory_.seq();
      c.peersVersion = directory_.version();
      return true;
    }
  } else if (c.listed && c.peersVersion == directory_.version()) {
    return false;
  }
  directory_.queuePeers(c.hello.nodeKey, c.out, c.hello.deltas, c.hello.parts);
  metrics_.peerListQueued(PeerListKind::Full, c.out.bytes() - queued);
  c.peersVersion = directory_.version();
  // Later deltas start from this point, so it must match the list just queued.
  c.peersSeq = directory_.seq();
  c.listed = true;
  return true;
}

void ControlServer::onPeersRequest(Conn& c) {
  if (!c.hello.deltas) return;
  c.listed = false;  // the next list is a full one
  c.peersWanted = true;
  // With bytes still queued, nothing is sent now: flush() finds peersWanted set once they are
  // gone.
  if (c.out.empty()) {
    flush(c);
    if (!c.dead) updateInterest(c);
  }
}

void ControlServer::updateInterest(Conn& c) {
  std::uint32_t want = 0;
  if (!c.closing) want |= EPOLLIN;
  // EPOLLOUT is asked for only when a write can make progress. Level-triggered epoll would
  // otherwise report a writable socket in each round, as with an empty queue, a held welcome or a
  // TLS write that waits for input.
  if ((!c.out.empty() && !c.welcomeHeld && !c.stream->writeNeedsReadable()) ||
      c.stream->needsWritable()) {
    want |= EPOLLOUT;
  }
  if (want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  // The mask is noted only on success, so that after a failure the next call tries again.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.stream->fd(), &ev) == 0) c.events = want;
}

void ControlServer::close(Conn& c) {
  // Makes a second close() harmless, as several callers up the stack may each reach it.
  if (c.dead) return;
  c.dead = true;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.stream->fd(), nullptr);
  leaveUnauthenticated(c);
  const std::string& key = c.hello.nodeKey;
  if (c.role == Role::Control) {
    auto it = onlineConns_.find(key);
    // A node that signed in again has a newer id here. If connection 21 replaced 17, closing 17
    // finds 21 and leaves the node online.
    if (it != onlineConns_.end() && it->second == c.id) {
      onlineConns_.erase(it);
      // The count covers connections that applied the current policy version; one still on an
      // older version, or on none (0), is not in it.
      if (c.rulesApplied != 0 &&
          c.rulesApplied == static_cast<std::uint64_t>(directory_.policyVersion())) {
        metrics_.setPolicy(directory_.policyVersion(), --rulesApplied_);
      }
      directory_.setOnline(key, false);
      queueSession(key, false);
      peersDirty_ = true;
      logLine("node " + c.hello.name + " offline");
      if (const NodeRecord* r = directory_.record(key); r != nullptr && r->ephemeral) {
        offlineSince_[key] = Clock::now();
      }
    }
  } else if (c.role == Role::Pending) {
    auto it = pendingConns_.find(key);
    if (it != pendingConns_.end() && it->second == c.id) pendingConns_.erase(it);
  } else if (c.role == Role::RelayLink) {
    relayLinkClosed(c);
  }
  // Tested apart from the roles above, because a server link passes through several of them while
  // it signs in.
  if (c.peerLink) peerLinkClosed(c);
  auto it = conns_.find(c.id);
  if (it != conns_.end()) {
    // Moved and not destroyed: callers still hold `c`, and run() frees it at the end of the round.
    graveyard_.push_back(std::move(it->second));
    conns_.erase(it);
  }
}

}  // namespace control
