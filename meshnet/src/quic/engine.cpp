#include "engine.h"

#include <pthread.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <netinet/in.h>

#include "meshproto/address_text.h"
#include "session.h"

namespace meshnet::quic {

namespace {

// Where key is or would go in a list in the order of the keys.
template <typename Peers>
auto atKey(Peers& peers, const PublicKey& key) {
  return std::lower_bound(peers.begin(), peers.end(), key,
                          [](const PeerPathsPtr& p, const PublicKey& k) { return p->key < k; });
}

// The entry of key in such a list, or nullptr.
const PeerPathsPtr* entryOf(const std::vector<PeerPathsPtr>& peers, const PublicKey& key) {
  auto at = atKey(peers, key);
  return at != peers.end() && (*at)->key == key ? &*at : nullptr;
}

// Sessions that peers dial and that have not finished their handshake: in
// all, and from one source address. Past them a new client's first packet
// is dropped (it retries, or gives up).
constexpr std::size_t kMaxHandshaking = 256;
constexpr std::size_t kMaxHandshakingPerSource = 16;
// Of those, clients that did not prove their source address hold this many
// at most: past them a first packet without a token is answered with a
// Retry, which only a client at that address can answer. The rest of the
// slots stay for clients that did (a spoofed source never gets one).
constexpr std::size_t kMaxHandshakingUnproven = 32;
// Bounds what punch requests can add to a peer's list; setPeers is not held to it.
constexpr std::size_t kMaxEndpoints = 16;  // per peer
constexpr std::size_t kMaxSessionsPerPeer = 4;

}  // namespace

meshproto::Result<std::unique_ptr<Engine>> Engine::start(EngineConfig cfg) {
  auto e = open(std::move(cfg), 0, 1, 0, true);
  if (!e) return e;
  (*e)->joinSet({e->get()});
  (*e)->launch();
  return e;
}

meshproto::Result<std::unique_ptr<Engine>> Engine::open(EngineConfig cfg, std::size_t index,
                                                        std::size_t loops, int port, bool v6) {
  std::unique_ptr<Engine> e(new Engine());
  e->cfg_ = std::move(cfg);
  e->index_ = index;
  e->resetKey_ = resetKeyOf(e->cfg_.identity);
  // A burst: 64 packets of a network path, or 4 of loopback.
  e->txBuf_.resize(std::max(64 * kMaxPacket, 4 * kLoopbackPacket));
  if (index > 0) {
    // The first engine picked the port (and found whether IPv6 is there).
    auto v4s = UdpSocket::open(AF_INET, port, true);
    if (!v4s)
      return meshproto::fail("udp port " + std::to_string(port) + ": " + v4s.error().message);
    e->v4_ = std::move(*v4s);
    if (v6) {
      auto v6s = UdpSocket::open(AF_INET6, port, true);
      if (!v6s)
        return meshproto::fail("udp port " + std::to_string(port) + ": " + v6s.error().message);
      e->v6_ = std::move(*v6s);
    }
    e->port_ = port;
  } else {
    // IPv4 and IPv6 share one port; a random port that IPv6 finds taken is
    // picked again.
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto v4s = UdpSocket::open(AF_INET, e->cfg_.udpPort);
      if (!v4s)
        return meshproto::fail("udp port " + std::to_string(e->cfg_.udpPort) + ": " +
                               v4s.error().message);
      auto v6s = UdpSocket::open(AF_INET6, v4s->port());
      if (!v6s && e->cfg_.udpPort == 0 && v6s.error().message.find("in use") != std::string::npos) {
        continue;
      }
      e->port_ = v4s->port();
      e->v4_ = std::move(*v4s);
      if (v6s) e->v6_ = std::move(*v6s);
      break;
    }
    if (!e->v4_) return meshproto::fail("udp: no free port for both address families");
    for (UdpSocket* s : e->sockets()) {
      if (loops < 2) break;
      if (auto ok = s->allowSharing(); !ok) return std::unexpected(ok.error());
    }
  }
  e->epoll_ = net::Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!e->epoll_.valid()) return meshproto::fail("epoll: " + net::errText(errno));
  auto add = [&](int fd, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    ::epoll_ctl(e->epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  };
  add(e->inbox_->fd(), 0);
  add(e->v4_->fd(), 4);
  if (e->v6_) add(e->v6_->fd(), 6);
  return e;
}

void Engine::launch() {
  loop_ = std::thread([this] { run(); });
}

Engine::~Engine() {
  stop();
}

void Engine::stop() {
  {
    std::lock_guard lock(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Sessions belong to the loop thread, so closing them is posted as a command; the loop leaves
  // once it has finished the round that ran it.
  inbox_->post([this] {
    for (auto& s : sessions_) s->closeWith("use of closed network connection");
    quit_ = true;
  });
  if (loop_.joinable()) loop_.join();
  inbox_->close();
  // Touching the sessions from this thread is allowed only because the loop has been joined.
  sessions_.clear();
}

std::shared_ptr<StreamCore> Engine::open(const PublicKey& peer) {
  auto core = std::make_shared<StreamCore>(inbox_);
  // Posting under stopMu_ puts the command ahead of the one from stop, so a stream is either
  // handed to the loop before it quits or broken right here.
  std::lock_guard lock(stopMu_);
  if (stopped_) {
    core->breakWith("use of closed network connection");
    return core;
  }
  inbox_->post([this, peer, core] { openOnLoop(peer, core); });
  return core;
}

void Engine::receiveRelayed(const PublicKey& from, std::span<const std::uint8_t> datagram) {
  if (std::this_thread::get_id() == loop_.get_id()) {
    Path p = relayPath(from);
    onDatagram(p.local, p.remote, datagram);
    return;
  }
  inbox_->post([this, from, d = std::vector<std::uint8_t>(datagram.begin(), datagram.end())] {
    Path p = relayPath(from);
    onDatagram(p.local, p.remote, d);
  });
}

Engine& Engine::ownerOfCid(const std::string& cid) {
  if (set_.size() < 2 || cid.empty()) return *this;
  return *set_[static_cast<std::uint8_t>(cid[0]) % set_.size()];
}

Engine& Engine::ownerOfPeer(const PublicKey& key) {
  if (set_.size() < 2) return *this;
  return *set_[loopOf(key, set_.size())];
}

void Engine::handTo(Engine& owner, const net::SockAddr& local, const net::SockAddr& from,
                    std::span<const std::uint8_t> data) {
  owner.later([&owner, local, from, d = std::vector<std::uint8_t>(data.begin(), data.end())] {
    owner.onDatagram(local, from, d, true);
  });
}

void Engine::watch(int fd, std::function<bool()> readable) {
  inbox_->post([this, fd, fn = std::move(readable)]() mutable {
    const std::uint64_t tag = nextWatchTag_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      log("event loop: watching descriptor " + std::to_string(fd) + ": " + net::errText(errno));
      return;
    }
    watched_.emplace(tag, Watched{fd, std::move(fn)});
  });
}

void Engine::unwatch(int fd) {
  inbox_->post([this, fd] {
    for (auto it = watched_.begin(); it != watched_.end(); ++it) {
      if (it->second.fd != fd) continue;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      watched_.erase(it);
      return;
    }
  });
}

void Engine::serveWatched(std::uint64_t tag) {
  auto it = watched_.find(tag);
  if (it == watched_.end()) return;  // unwatched in the meantime
  if (it->second.readable()) inbox_->post([this, tag] { serveWatched(tag); });
}

meshproto::Result<> Engine::addFd(int fd, std::uint32_t events, std::unique_ptr<FdHandler> h) {
  epoll_event ev{};
  ev.events = events | EPOLLET;
  ev.data.u64 = kHandlerTag | static_cast<std::uint32_t>(fd);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
    return meshproto::fail(net::errText(errno));
  handlers_[fd] = std::move(h);
  return {};
}

void Engine::removeFd(int fd) {
  auto it = handlers_.find(fd);
  if (it == handlers_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  removed_.push_back(std::move(it->second));
  handlers_.erase(it);
}

std::unique_ptr<FdHandler> Engine::releaseFd(int fd) {
  auto it = handlers_.find(fd);
  if (it == handlers_.end()) return nullptr;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  auto h = std::move(it->second);
  handlers_.erase(it);
  return h;
}

Engine::TimerId Engine::addTimer(Timestamp at, std::function<void()> fn) {
  TimerId id = nextTimer_++;
  timers_.emplace(std::pair(at, id), std::move(fn));
  timerAt_[id] = at;
  return id;
}

void Engine::cancelTimer(TimerId id) {
  auto it = timerAt_.find(id);
  if (it == timerAt_.end()) return;
  timers_.erase(std::pair(it->second, id));
  timerAt_.erase(it);
}

void Engine::runTimers(Timestamp now) {
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    timerAt_.erase(node.key().second);
    node.mapped()();
  }
}

void Engine::drainInbox() {
  std::vector<std::shared_ptr<StreamCore>> woken;
  std::vector<std::function<void()>> commands;
  // Work that the loop posts to itself while it drains is taken too, a few
  // rounds at most before the sockets get their turn again.
  for (int round = 0; round < 4 && inbox_->pending(); ++round) {
    inbox_->take(woken, commands);
    for (auto& c : commands) c();
    for (auto& s : woken) {
      if (s->owner) {
        s->owner->service(s);
      } else {
        (void)s->takeCredit();
      }
    }
    woken.clear();
    commands.clear();
    removed_.clear();
  }
}

void Engine::punch(const PublicKey& peer, std::vector<net::SockAddr> endpoints) {
  inbox_->post([this, peer, eps = std::move(endpoints)] { punchOnLoop(peer, eps); });
}

Timestamp Engine::askPunch(const PublicKey& peer) {
  const Timestamp now = nowTs();
  if (!cfg_.requestPunch) return now;
  const Timestamp at = set_.front()->punchPacer_.book(now);  // the node's pacer, of its first loop
  if (at <= now) {
    cfg_.requestPunch(peer);
  } else {
    addTimer(at, [this, peer] {
      if (listed(peer)) cfg_.requestPunch(peer);
    });
  }
  return at;
}

void Engine::setServerUdp(net::SockAddr server) {
  inbox_->post([this, server] {
    serverUdp_ = server;
    serverProbes_.restart(nowTs());
  });
}

Path Engine::relayPath(const PublicKey& peer) const {
  // Both ends are placeholders: QUIC moves a client only to a path with
  // another local address.
  auto placeholder = [](const std::uint8_t* tag) {
    net::SockAddr a;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(1);
    in6->sin6_addr.s6_addr[0] = 0x01;
    if (tag) std::memcpy(in6->sin6_addr.s6_addr + 8, tag, 8);
    a.len = sizeof(sockaddr_in6);
    return a;
  };
  return Path{placeholder(nullptr), placeholder(peer.data())};
}

bool Engine::isRelayAddr(const net::SockAddr& a) const {
  if (a.family() != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  static const std::uint8_t prefix[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
  return std::memcmp(in6->sin6_addr.s6_addr, prefix, 8) == 0;
}

const PublicKey* Engine::relayPeer(const net::SockAddr& placeholder) const {
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&placeholder.ss);
  // The placeholder names the peer by its key's first 8 bytes: the keys that
  // start so are together in peers_.
  auto at = std::lower_bound(peers_.begin(), peers_.end(), in6->sin6_addr.s6_addr + 8,
                             [](const PeerPathsPtr& p, const std::uint8_t* prefix) {
                               return std::memcmp(p->key.data(), prefix, 8) < 0;
                             });
  if (at == peers_.end() || std::memcmp((*at)->key.data(), in6->sin6_addr.s6_addr + 8, 8) != 0) {
    return nullptr;
  }
  return &(*at)->key;
}

void Engine::punchOnLoop(const PublicKey& peer, const std::vector<net::SockAddr>& endpoints) {
  PeerPathsPtr* entry = findPeer(peer);
  if (!entry) return;
  // The requester's endpoints join what the peer list said of it (in a copy:
  // the node shares the list's entries).
  auto copy = std::make_shared<PeerPaths>(**entry);
  auto& known = copy->endpoints;
  for (const auto& e : endpoints) {
    bool have = std::any_of(known.begin(), known.end(), [&](const net::SockAddr& k) {
      return k.len == e.len && std::memcmp(&k.ss, &e.ss, e.len) == 0;
    });
    if (!have && known.size() < kMaxEndpoints) known.push_back(e);
  }
  *entry = std::move(copy);
  if (endpoints.empty()) return;
  notePunchAttempt(peer);
  probeForPunch(peer, endpoints, kOpeningHops);
  addTimer(nowTs() + kOpeningPause, [this, peer, endpoints] { probeForPunch(peer, endpoints, 0); });
}

void Engine::probeForPunch(const PublicKey& peer, const std::vector<net::SockAddr>& endpoints,
                           int hops) {
  if (!listed(peer)) return;
  // A session of this node's to the peer waits for the answers; without one
  // the probes only open this side's NAT.
  auto s = byKey_.find(peer);
  Session* own =
      s != byKey_.end() && s->second->outgoing() && s->second->state() != Session::State::kClosed
          ? s->second
          : nullptr;
  const Timestamp now = nowTs();
  for (const auto& e : endpoints) {
    if (own) {
      own->probe(e, now, hops);
      continue;
    }
    auto at = probeEndpointOf(e);
    if (!at) continue;
    if (auto d = signedPeerProbe(cfg_.identity, peer, randomNonce(), *at, false)) {
      sendDatagram(Path{localFor(e), e}, *d, hops);
    }
  }
}

void Engine::probeServer(Timestamp now) {
  if (!serverUdp_ || now < serverProbes_.next()) return;
  serverProbes_.sent(now);
  // Each probe has a fresh nonce and only the latest is kept, so a late reply to an earlier probe
  // is ignored in onProbe.
  serverNonce_ = randomNonce();
  if (auto d = signedServerProbe(cfg_.identity, serverNonce_)) {
    sendDatagram(Path{localFor(*serverUdp_), *serverUdp_}, *d);
  }
}

void Engine::setPeers(std::vector<PeerPathsPtr> peers) {
  inbox_->post([this, peers = std::move(peers)]() mutable { applyPeers(std::move(peers)); });
}

void Engine::setIdentity(Identity identity, std::shared_ptr<RawKeyCredentials> creds) {
  inbox_->post([this, identity = std::move(identity), creds = std::move(creds)]() mutable {
    formerCreds_.push_back(std::move(cfg_.creds));
    cfg_.identity = std::move(identity);
    cfg_.creds = std::move(creds);
  });
}

void Engine::log(const std::string& line) const {
  if (cfg_.log) cfg_.log(line);
}

bool Engine::allowedPeer(const PublicKey& key) const {
  return key == cfg_.identity.publicKey() || listed(key);
}

const PeerPaths* Engine::peerPaths(const PublicKey& key) const {
  const PeerPathsPtr* p = findPeer(key);
  return p ? p->get() : nullptr;
}

const PeerPathsPtr* Engine::findPeer(const PublicKey& key) const {
  return entryOf(peers_, key);
}

PeerPathsPtr* Engine::findPeer(const PublicKey& key) {
  return const_cast<PeerPathsPtr*>(std::as_const(*this).findPeer(key));
}

void Engine::placePeer(PeerPathsPtr p) {
  auto at = atKey(peers_, p->key);
  if (at != peers_.end() && (*at)->key == p->key) {
    *at = std::move(p);
  } else {
    peers_.insert(at, std::move(p));
  }
}

const net::SockAddr& Engine::localFor(const net::SockAddr& remote) const {
  if (remote.family() == AF_INET6 && v6_) return v6_->local();
  return v4_->local();
}

void Engine::sendDatagram(const Path& path, std::span<const std::uint8_t> data, int hops) {
  UdpSocket* sock = path.remote.family() == AF_INET6 ? (v6_ ? &*v6_ : nullptr) : &*v4_;
  if (hops > 0 && !isRelayAddr(path.remote)) {
    if (sock) sock->sendWithHopLimit(path.remote, data, hops);
    return;
  }
  UdpSocket::Datagram d{&path.remote, data};
  sendBatch(std::span(&d, 1));
}

// Relay datagrams go out one by one, the others in runs of one address family, in order. For
// example IPv4, IPv4, relay, IPv6 becomes a send of two, one relaySend and a send of one. Without
// an IPv6 socket, IPv6 runs are dropped.
void Engine::sendBatch(std::span<const UdpSocket::Datagram> batch) {
  std::size_t i = 0;
  while (i < batch.size()) {
    if (isRelayAddr(*batch[i].to)) {
      const PublicKey* peer = relayPeer(*batch[i].to);
      if (peer && cfg_.relaySend) cfg_.relaySend(*peer, batch[i].data);
      ++i;
      continue;
    }
    const int family = batch[i].to->family();
    std::size_t j = i;
    while (j < batch.size() && batch[j].to->family() == family && !isRelayAddr(*batch[j].to)) ++j;
    UdpSocket* sock = family == AF_INET6 ? (v6_ ? &*v6_ : nullptr) : &*v4_;
    if (sock) sock->send(batch.subspan(i, j - i));
    i = j;
  }
}

// The table does not own the session and reap does not clean it, so a session's IDs must be
// removed before it is destroyed, or onDatagram would follow a dangling pointer.
void Engine::addCid(const std::string& cid, Session* s) {
  byCid_[cid] = s;
}

void Engine::removeCid(const std::string& cid) {
  byCid_.erase(cid);
}

void Engine::sessionReady(Session& s) {
  const PublicKey& self = cfg_.identity.publicKey();
  sessionPathChosen(s);
  if (!s.outgoing() && s.peer() == self) return;  // the far end of a dial to itself
  // A peer gets a few sessions at most (a simultaneous dial makes two).
  std::size_t same = 0;
  for (auto& x : sessions_) {
    if (x.get() != &s && x->keyKnown() && x->peer() == s.peer() &&
        x->state() != Session::State::kClosed) {
      ++same;
    }
  }
  if (same >= kMaxSessionsPerPeer) {
    s.closeWith("too many sessions from this peer");
    return;
  }
  auto it = byKey_.find(s.peer());
  if (it == byKey_.end() || it->second == &s || it->second->state() == Session::State::kClosed) {
    byKey_[s.peer()] = &s;
    return;
  }
  // A peer dials only while it holds no session to this node: a second
  // session it dialled, or one it began well after this node's own session
  // to it was up (longer than a dial of both at once can take), means that
  // it lost the other one (it restarted, or its close got lost).
  Session* held = it->second;
  const auto race = static_cast<Timestamp>(cfg_.directTimeout.count() + 2000) * 1000000;
  if (!s.outgoing() && held->state() == Session::State::kReady &&
      (!held->outgoing() || held->readyAt() + race < s.startedAt())) {
    byKey_[s.peer()] = &s;
    held->abandonFor("the peer dialled a new session (it restarted)");
    return;
  }
  // Both nodes dialled: the session dialled by the node with the smaller key
  // wins, on both sides alike.
  Session* other = held;
  auto dialer = [&](const Session& x) { return x.outgoing() ? self : x.peer(); };
  Session* winner = dialer(s) < dialer(*other) ? &s : other;
  Session* loser = winner == &s ? other : &s;
  byKey_[s.peer()] = winner;
  // A peer that restarted within the time of a race loses its new session
  // to the old one here: the old one proves that the peer still has it.
  if (winner == held && !s.outgoing()) held->checkAlive(nowTs());
  loser->retireInto(*winner);
}

void Engine::sessionPathChosen(Session& s) {
  if (!s.keyKnown()) return;
  const PeerPaths* pp = peerPaths(s.peer());
  if (!pp || !pp->stats) return;
  PeerStats& stats = *pp->stats;
  const bool relayed = isRelayAddr(s.path().remote);
  // The relay's name comes from the node, which takes its own lock and holds
  // it while it reads the stats: ask before taking the stats' lock.
  std::string relay;
  if (relayed) relay = cfg_.relayName ? cfg_.relayName() : "relay";
  if (!relayed) direct_.insert(s.peer());
  std::lock_guard lock(stats.mu);
  if (!relayed && stats.curAddr.empty()) {
    stats.punchSuccesses.fetch_add(1, std::memory_order_relaxed);
  }
  if (relayed) {
    stats.curAddr.clear();
    stats.relay = std::move(relay);
  } else {
    stats.curAddr = net::formatAddr(s.path().remote);
    stats.relay.clear();
    stats.unansweredSinceNs = 0;
  }
}

void Engine::notePunchAttempt(const PublicKey& peer) {
  if (const PeerPaths* pp = peerPaths(peer); pp && pp->stats) {
    pp->stats->punchAttempts.fetch_add(1, std::memory_order_relaxed);
  }
}

void Engine::noteRtt(const PublicKey& peer, Timestamp rtt) {
  if (const PeerPaths* pp = peerPaths(peer); pp && pp->stats) {
    pp->stats->rttNs.store(static_cast<std::int64_t>(rtt), std::memory_order_relaxed);
  }
}

Session* Engine::sessionFor(const PublicKey& peer) {
  auto it = byKey_.find(peer);
  if (it != byKey_.end() && it->second->state() != Session::State::kClosed &&
      !it->second->retiring()) {
    return it->second;
  }
  const PeerPaths* pp = peerPaths(peer);
  if (!pp && peer != cfg_.identity.publicKey()) return nullptr;
  sessions_.push_back(std::make_unique<Session>(*this, peer));
  Session* s = sessions_.back().get();
  byKey_[peer] = s;
  const bool self = peer == cfg_.identity.publicKey();
  if (!self) s->probeFrom(askPunch(peer));
  // Without a direct path proven before, the streams need not wait for the
  // probes' time-out: the session starts on the relay while it probes.
  if (!self && relayAvailable() && (!cfg_.relayConnected || cfg_.relayConnected()) &&
      !directProven(peer)) {
    s->startOnRelayAtOnce();
  }
  return s;
}

void Engine::openOnLoop(const PublicKey& peer, std::shared_ptr<StreamCore> s) {
  if (quit_) {
    s->breakWith("use of closed network connection");
    return;
  }
  Session* session = sessionFor(peer);
  if (!session) {
    s->breakWith("no route to host");
    return;
  }
  session->addStream(std::move(s));
}

void Engine::keepRotatedPeers(const std::vector<PeerPathsPtr>& before) {
  const bool left = std::any_of(before.begin(), before.end(), [&](const PeerPathsPtr& b) {
    return !b->id.empty() && !listed(b->key);
  });
  if (!left) return;  // the common case: nobody left, nobody rotated
  std::set<std::string> ids;
  for (const auto& p : peers_) {
    if (!p->id.empty()) ids.insert(p->id);
  }
  for (const auto& was : before) {
    if (was->id.empty() || listed(was->key) || !ids.contains(was->id)) continue;
    const bool running = std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& s) {
      return s->keyKnown() && s->peer() == was->key && s->state() != Session::State::kClosed;
    });
    if (running) placePeer(was);
  }
}

void Engine::applyPeers(std::vector<PeerPathsPtr> peers) {
  std::vector<PeerPathsPtr> before;
  before.swap(peers_);
  peers_ = std::move(peers);
  auto byKey = [](const PeerPathsPtr& a, const PeerPathsPtr& b) { return a->key < b->key; };
  if (!std::is_sorted(peers_.begin(), peers_.end(), byKey)) {
    std::sort(peers_.begin(), peers_.end(), byKey);
  }
  keepRotatedPeers(before);
  // This node's own endpoints, for dials to itself.
  if (const PeerPathsPtr* mine = findPeer(cfg_.identity.publicKey());
      !mine || (*mine)->endpoints.empty()) {
    auto self = std::make_shared<PeerPaths>();
    self->key = cfg_.identity.publicKey();
    if (auto lo = net::parseIPPort(meshproto::joinEndpoint("127.0.0.1", port_)))
      self->endpoints.push_back(*lo);
    placePeer(std::move(self));
  }
  std::erase_if(direct_, [this](const PublicKey& k) { return !listed(k); });
  // A peer whose record changed (it logged in again, or has other
  // endpoints) may have restarted: its sessions ping it, and end when it no
  // longer answers.
  auto changed = [&](const PublicKey& key) {
    const PeerPathsPtr* wasEntry = entryOf(before, key);
    const PeerPaths* was = wasEntry ? wasEntry->get() : nullptr;
    const PeerPaths* is = peerPaths(key);
    if (!was || !is || was == is || key == cfg_.identity.publicKey()) return false;
    if (!was->online && is->online) return true;
    return std::any_of(is->endpoints.begin(), is->endpoints.end(), [&](auto& e) {
      return std::none_of(was->endpoints.begin(), was->endpoints.end(), [&](auto& k) {
        return k.len == e.len && std::memcmp(&k.ss, &e.ss, e.len) == 0;
      });
    });
  };
  const Timestamp now = nowTs();
  for (auto& s : sessions_) {
    if (!s->keyKnown()) continue;
    if (!allowedPeer(s->peer())) {
      s->closeWith("the peer left the network");
    } else if (changed(s->peer())) {
      s->checkAlive(now);
    }
  }
}

void Engine::onDatagram(const net::SockAddr& local, const net::SockAddr& from,
                        std::span<const std::uint8_t> data, bool handed) {
  if (data.empty()) return;
  if (mayBeProbe(data) && onProbe(from, data, handed)) return;
  PacketHead head;
  if (!readPacketHead(data, head)) return;
  auto it = byCid_.find(head.dcid);
  if (it != byCid_.end()) {
    it->second->onPacket(Path{local, from}, data);
    return;
  }
  // The kernel steers by the ID's first byte; what reaches this loop
  // otherwise (a batch that came whole, the relay's) goes on to its owner.
  if (Engine& owner = ownerOfCid(head.dcid); &owner != this && !handed) {
    handTo(owner, local, from, data);
    return;
  }
  if (head.initial) {
    onNewConnection(local, from, data);
  } else if ((data[0] & 0x80) == 0) {
    onStray(local, from, data, head.dcid);
  }
}

void Engine::onStray(const net::SockAddr& local, const net::SockAddr& from,
                     std::span<const std::uint8_t> data, const std::string& dcid) {
  if (mayBeProbe(data)) return;  // a probe that did not verify
  // Only datagrams of a reset's size are held against the sessions of
  // their source.
  // A reset's ID is random: the sessions of every loop may own it.
  if (data.size() == kStatelessResetLen) {
    if (endedByReset(from, data)) return;
    for (Engine* other : set_) {
      if (other == this) continue;
      other->later([other, from, d = std::vector<std::uint8_t>(data.begin(), data.end())] {
        (void)other->endedByReset(from, d);
      });
    }
  }
  // At most 100 resets a second go out, to sources anyone can forge.
  const Timestamp now = nowTs();
  if (now - resetsSince_ > 1000000000) {
    resetsSince_ = now;
    resetsSent_ = 0;
  }
  if (dcid.size() != kCidLen || resetsSent_ >= 100) return;
  if (std::size_t n = writeStatelessReset(txBuf_, resetKey_, dcid, data.size()); n > 0) {
    ++resetsSent_;
    sendDatagram(Path{local, from}, std::span(txBuf_.data(), n));
  }
}

bool Engine::endedByReset(const net::SockAddr& from, std::span<const std::uint8_t> data) {
  for (auto& s : sessions_) {
    const net::SockAddr& r = s->path().remote;
    if (r.len != from.len || std::memcmp(&r.ss, &from.ss, from.len) != 0) continue;
    if (s->isStatelessReset(data)) {
      s->abandonFor("the peer lost the session (stateless reset)");
      return true;
    }
  }
  return false;
}

void Engine::onNewConnection(const net::SockAddr& local, const net::SockAddr& from,
                             std::span<const std::uint8_t> data) {
  if (quit_) return;
  auto s = std::make_unique<Session>(*this, Path{local, from});
  std::size_t all = 0, same = 0, unproven = 0;
  for (auto& x : sessions_) {
    if (x->outgoing() || x->state() != Session::State::kHandshake) continue;
    ++all;
    if (x->sourceHost() == s->sourceHost()) ++same;
    if (!x->addressProven()) ++unproven;
  }
  if (all >= kMaxHandshaking || same >= kMaxHandshakingPerSource) return;
  const Timestamp now = nowTs();
  std::optional<RetryProof> proof = addressCheck_.verify(data, from, now);
  if (!proof && unproven >= kMaxHandshakingUnproven) {
    if (std::size_t n = addressCheck_.writeRetry(txBuf_, data, from, now, cidTag()); n > 0) {
      sendDatagram(Path{local, from}, std::span(txBuf_.data(), n));
    }
    return;
  }
  if (auto a = s->accept(data, proof ? &*proof : nullptr); !a) return;
  Session* p = s.get();
  sessions_.push_back(std::move(s));
  p->onPacket(Path{local, from}, data);
}

bool Engine::onProbe(const net::SockAddr& from, std::span<const std::uint8_t> data, bool handed) {
  const PublicKey& self = cfg_.identity.publicKey();
  if (data[0] == static_cast<std::uint8_t>(meshproto::DatagramType::ServerProbeReply)) {
    auto r = meshproto::decodeServerProbeReply(data);
    if (!r) return false;
    // The first loop probes the server (and the kernel steers probes there).
    if (set_.size() > 1 && set_[0] != this && !handed) {
      handTo(*set_[0], localFor(from), from, data);
      return true;
    }
    if (onServerCheckReply(*r)) return true;
    if (serverUdp_ && r->nonce == serverNonce_) {
      std::string seen = meshproto::endpointOf(*r);
      if (seen != observed_) log("the control server sees this node at " + seen);
      observed_ = seen;
      serverProbes_.answered();
    }
    return true;
  }
  auto p = meshproto::decodePeerProbe(data);
  if (!p) return false;
  // The cheap checks first: only a probe between this node and a peer of
  // its list is a probe at all (anything else may be QUIC's).
  if (p->to != self || !allowedPeer(p->from)) return false;
  // The loop that serves the peer's sessions answers and awaits its probes.
  if (Engine& owner = ownerOfPeer(p->from); &owner != this && !handed) {
    handTo(owner, localFor(from), from, data);
    return true;
  }
  if (p->reply) {
    onPeerProbeReply(from, *p);
  } else {
    onPeerProbe(from, *p);
  }
  return true;
}

void Engine::onPeerProbe(const net::SockAddr& from, const meshproto::PeerProbe& p) {
  // A nonce seen before is a replay; past the budgets the signature is not
  // even checked.
  if (probeGuard_.taken(p.nonce) || !probeGuard_.mayVerify(from, nowTs())) return;
  if (!meshproto::verifyPeerProbe(p)) return;
  probeGuard_.take(p.nonce);
  // The reply echoes the nonce and the endpoint the probe went to, so it
  // answers for this one path only.
  if (auto d = signedPeerProbe(cfg_.identity, p.from, p.nonce, p.sentTo, true)) {
    sendDatagram(Path{localFor(from), from}, *d);
  }
  // The peer's NAT is open towards this node now: a session of this
  // node's on the relay probes back at once instead of at its next round.
  // (A probe that came through the relay is a ping: nothing to learn.)
  auto own = byKey_.find(p.from);
  if (!isRelayAddr(from) && own != byKey_.end() && own->second->outgoing() &&
      own->second->onRelay()) {
    own->second->probe(from, nowTs());
  }
}

void Engine::onPeerProbeReply(const net::SockAddr& from, const meshproto::PeerProbe& p) {
  if (onPingReply(from, p)) return;
  auto it = byKey_.find(p.from);
  if (it == byKey_.end() || !it->second->awaitsAnswer(p.nonce, from)) return;
  auto seenAt = probeEndpointOf(from);
  if (!seenAt || p.sentTo != *seenAt) return;
  if (!probeGuard_.mayVerify(from, nowTs()) || !meshproto::verifyPeerProbe(p)) return;
  it->second->onProbeAnswered(Path{localFor(from), from}, p.nonce);
}

void Engine::reap() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session* s = it->get();
    if (s->state() != Session::State::kClosed) {
      ++it;
      continue;
    }
    auto k = byKey_.find(s->peer());
    // Another session may have taken over the key, so the entry is removed only if it still points
    // to this one.
    if (k != byKey_.end() && k->second == s) byKey_.erase(k);
    it = sessions_.erase(it);
  }
}

void Engine::run() {
  ::pthread_setname_np(::pthread_self(), "mesh-sessions");
  using Sink = std::function<void(const net::SockAddr&, std::span<const std::uint8_t>)>;
  auto sinkOf = [this](const UdpSocket& sock) -> Sink {
    return [this, &sock](const net::SockAddr& from, std::span<const std::uint8_t> d) {
      onDatagram(sock.local(), from, d);
    };
  };
  Sink on4 = sinkOf(*v4_), on6 = v6_ ? sinkOf(*v6_) : Sink{};
  // The sessions that packets came for answer (ACKs, credit, more data)
  // after every batch read, not after the whole socket was drained.
  std::function<void()> answer = [this] {
    for (auto& s : sessions_) {
      if (s->takeTouched()) s->flush();
    }
  };
  inbox_->setLoopThread(std::this_thread::get_id());
  while (!quit_) {
    drainInbox();
    // A stop taken from the inbox ends the loop here: nothing may be left to
    // wake the wait below.
    if (quit_) break;
    Timestamp next = serverUdp_ ? serverProbes_.next() : kNever;
    next = std::min(next, servePings(nowTs()));
    for (auto& s : sessions_) next = std::min(next, s->nextTimer());
    if (!timers_.empty()) next = std::min(next, timers_.begin()->first.first);
    if (inbox_->pending()) next = 0;
    Timestamp now = nowTs();
    // Timers to the nanosecond: pacing spaces bursts by microseconds.
    timespec wait{};
    timespec* timeout = nullptr;
    if (next != kNever) {
      Timestamp d = next <= now ? 0 : std::min<Timestamp>(next - now, 60ull * 1000000000);
      wait.tv_sec = static_cast<time_t>(d / 1000000000);
      wait.tv_nsec = static_cast<long>(d % 1000000000);
      timeout = &wait;
    }
    epoll_event evs[256];
    int n = ::epoll_pwait2(epoll_.get(), evs, 256, timeout, nullptr);
    if (n < 0 && errno != EINTR) {
      log("event loop: " + net::errText(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = evs[i].data.u64;
      if (tag & kHandlerTag) {
        auto it = handlers_.find(static_cast<int>(tag & 0xffffffffu));
        if (it != handlers_.end()) it->second->onEvents(evs[i].events);
        continue;
      }
      switch (tag) {
        case 0:
          drainInbox();
          break;
        case 4:
          v4_->receive(on4, answer);
          break;
        case 6:
          v6_->receive(on6, answer);
          break;
        default:
          serveWatched(tag);
          break;
      }
    }
    removed_.clear();
    drainInbox();
    now = nowTs();
    runTimers(now);
    probeServer(now);
    for (auto& s : sessions_) {
      if (s->nextTimer() <= now) s->onTimer(now);
    }
    for (auto& s : sessions_) s->flush();
    reap();
    // What timers and sessions removed goes now: a loop without sessions
    // may wait long for its next event.
    removed_.clear();
  }
  for (auto& s : sessions_) s->closeWith("use of closed network connection");
  reap();
  for (auto& p : pings_) p.done(meshproto::fail("use of closed network connection"));
  pings_.clear();
  for (auto& c : checks_) c.done(c.result);
  checks_.clear();
  // What waits on its own descriptors ends with the loop.
  timers_.clear();
  timerAt_.clear();
  auto left = std::move(handlers_);
  handlers_.clear();
  for (auto& [fd, h] : left) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  left.clear();
  removed_.clear();
  drainInbox();
}

}  // namespace meshnet::quic
