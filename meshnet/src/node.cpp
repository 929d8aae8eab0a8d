#include <algorithm>
#include <random>
#include <unordered_set>
#include <utility>

#include "control_notices.h"
#include "meshproto/address_text.h"
#include "meshproto/join_key.h"
#include "node_impl.h"
#include "state_files.h"
#include "state_lock.h"

namespace meshnet {

Node::Node(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Node::~Node() {
  close();
}
meshproto::Result<Status> Node::up(const Limit& limit) {
  return impl_->up(limit);
}
meshproto::Result<> Node::holdState() {
  if (auto d = ensureStateDir(impl_->cfg.stateDir); !d) return d;
  return impl_->holdStateLock();
}
meshproto::Result<ListenerPtr> Node::listen(const std::string& network,
                                            const std::string& address) {
  return impl_->listen(network, address);
}
meshproto::Result<ConnPtr> Node::dial(const Limit& limit, const std::string& network,
                                      const std::string& address) {
  return impl_->dial(limit, network, address);
}
meshproto::Result<Status> Node::status(const Limit& limit) {
  return impl_->status(limit);
}
meshproto::Result<PingReply> Node::ping(const Limit& limit, const std::string& meshAddr) {
  return impl_->ping(limit, meshAddr);
}
meshproto::Result<NetCheck> Node::netcheck(const Limit& limit) {
  return impl_->netcheck(limit);
}
void Node::close() {
  impl_->close();
}
void Node::bridge(int fd, ConnPtr stream, BridgeOptions options) {
  impl_->bridge(fd, std::move(stream), std::move(options));
}
void Node::dialOnLoop(std::chrono::steady_clock::time_point deadline, const std::string& address,
                      DialDone done) {
  impl_->dialOnLoop(deadline, address, std::move(done));
}
meshproto::Result<ListenerPtr> Node::listenOnLoop(const std::string& network,
                                                  const std::string& address,
                                                  std::function<void(ConnPtr)> onStream) {
  return impl_->listenOnLoop(network, address, std::move(onStream));
}
meshproto::Result<> Node::serveDoor(int listenFd, DoorSettings settings) {
  return impl_->serveDoor(listenFd, std::move(settings));
}

Node::Impl::Impl(Config c) : cfg(std::move(c)) {
  // Keys come from command lines, variables and files with line ends and
  // letter cases of their own.
  cfg.authKey = meshproto::normalJoinKey(cfg.authKey);
  std::random_device rd;
  nextSrcPort.store(32768 + rd() % 28000);
}

Node::Impl::~Impl() {
  close();
}

// A node being closed says nothing more: its owner has told its own end.
void Node::Impl::log(const std::string& line) {
  if (cfg.libLog && !closing.load()) cfg.libLog("meshnet: " + line);
}

void Node::Impl::notice(const std::string& line) {
  if (cfg.userLog && !closing.load()) cfg.userLog(line);
}

// Addresses set in the config replace the interface scan. The list is kept in selfEndpoints, so
// status() shows the one last returned here.
std::vector<std::string> Node::Impl::endpoints() {
  std::lock_guard lock(mu);
  auto eps = cfg.endpointAddrs.empty() ? net::interfaceEndpoints(udpPort, udpV6)
                                       : net::givenEndpoints(cfg.endpointAddrs, udpPort);
  selfEndpoints = eps;
  return eps;
}

meshproto::Result<Identity> Node::Impl::newPendingKey() {
  return Identity::createPending(cfg.stateDir);
}

void Node::Impl::keyRotated(const Identity& key) {
  // The file first: a crash after it leaves the node with its new key, which
  // the server has.
  if (auto r = Identity::promotePending(cfg.stateDir); !r) log(r.error().message);
  auto creds = quic::RawKeyCredentials::fromIdentity(key);
  std::lock_guard lock(mu);
  id = key;
  if (closed) return;
  if (engine && creds) engine->setIdentity(key, *creds);
  if (!creds) log("peer sessions under the new node key: " + creds.error().message);
  if (relayLink) relayLink->setIdentity(key);
  log("node key rotated: " + key.publicKeyHex());
}

void Node::Impl::saveLearned() {
  wire::Json j = {{"id", self.id},
                  {"name", self.name},
                  {"dnsName", self.dnsName},
                  {"addrs", self.addrs},
                  {"domain", domain}};
  if (auto w = writeFileAtomic(cfg.stateDir + "/node.json", wire::dump(j) + "\n", 0600); !w) {
    log("keeping what the node learned: " + w.error().message);
  }
}

void Node::Impl::loadLearned() {
  auto text = readFile(cfg.stateDir + "/node.json");
  if (!text) return;
  auto j = wire::parseLine(*text);
  if (!j) return;
  std::lock_guard lock(mu);
  self.id = wire::str(*j, "id");
  self.name = wire::str(*j, "name");
  self.dnsName = wire::str(*j, "dnsName");
  self.addrs.clear();
  for (auto& a : wire::strings(*j, "addrs")) {
    if (auto c = meshproto::canonicalIP(a)) self.addrs.push_back(*c);
  }
  domain = wire::str(*j, "domain");
  self.os = "linux";
  hasSelf = !self.addrs.empty();
}

meshproto::Result<> Node::Impl::holdStateLock() {
  {
    std::lock_guard lock(mu);
    if (stateLock.valid()) return {};  // an earlier up() took it
  }
  auto held = lockStateDir(cfg.stateDir);
  if (!held) return std::unexpected(held.error());
  std::lock_guard lock(mu);
  if (closed) return meshproto::fail("the node is closed");
  stateLock = std::move(*held);
  return {};
}

meshproto::Result<Status> Node::Impl::up(const Limit& limit) {
  std::lock_guard upLock(upMu);
  {
    std::lock_guard lock(mu);
    if (closed) return meshproto::fail("the node is closed");
    if (state == "Running") return statusLocked();
    state = "Starting";
  }
  auto setState = [&](const char* s) {
    std::lock_guard lock(mu);
    if (!closed) state = s;
  };
  if (!control) {
    auto url = parseControlURL(cfg.controlURL);
    if (!url) {
      setState("NoState");
      return std::unexpected(url.error());
    }
    if (auto warning = plainTextNotice(*url); !warning.empty()) notice(warning);
    if (!cfg.authKey.empty()) {
      if (auto key = meshproto::checkJoinKey(cfg.authKey); !key) {
        setState("NoState");
        return std::unexpected(key.error());
      }
    }
    if (auto d = ensureStateDir(cfg.stateDir); !d) {
      setState("NoState");
      return std::unexpected(d.error());
    }
    if (auto held = holdStateLock(); !held) {
      setState("NoState");
      return std::unexpected(held.error());
    }
    auto ident = Identity::loadOrCreate(cfg.stateDir);
    if (!ident) {
      setState("NoState");
      return std::unexpected(ident.error());
    }
    auto pendingKey = Identity::loadPending(cfg.stateDir);
    if (!pendingKey) {
      setState("NoState");
      return std::unexpected(pendingKey.error());
    }
    auto pin = url->tls ? serverPinFor(cfg.stateDir, cfg.authKey, cfg.controlPin)
                        : meshproto::Result<std::optional<ServerPin>>(std::nullopt);
    if (!pin) {
      setState("NoState");
      return std::unexpected(pin.error());
    }
    if (*pin && (*pin)->source != PinSource::File) newPin = **pin;
    auto tctx = !url->tls ? meshproto::Result<CtxPtr>(CtxPtr{})
                : *pin    ? pinnedControlContext(**pin)
                          : controlContext();
    if (!tctx) {
      setState("NoState");
      return std::unexpected(tctx.error());
    }
    auto creds = quic::RawKeyCredentials::fromIdentity(*ident);
    if (!creds) {
      setState("NoState");
      return std::unexpected(creds.error());
    }
    // The relay link starts once the engine that takes its datagrams runs.
    auto link = std::make_unique<RelayLink>(
        *url, *tctx, *ident,
        [this](const PublicKey& from, std::span<const std::uint8_t> d) {
          engine->receiveRelayed(from, d);
        },
        [this](const std::string& line) { log(line); });
    link->useAddresses(cfg.controlAddrs);
    RelayLink* linkp = link.get();
    quic::EngineConfig ec{*ident,
                          *creds,
                          cfg.udpPort,
                          cfg.directTimeout,
                          cfg.directRetry,
                          [this](const std::string& line) { log(line); },
                          [this](const PublicKey& from, const std::string& request,
                                 std::shared_ptr<quic::StreamCore> stream) {
                            onIncoming(from, request, std::move(stream));
                          },
                          [this](const PublicKey& peer) { requestPunch(peer); },
                          [linkp](const PublicKey& peer, std::span<const std::uint8_t> d) {
                            return linkp->send(peer, d);
                          },
                          [this] {
                            std::lock_guard lock(mu);
                            return relayName;
                          },
                          [linkp] { return linkp->connected(); }};
    auto eng = quic::EngineSet::start(std::move(ec),
                                      static_cast<std::size_t>(std::clamp(cfg.loops, 1, 64)));
    if (!eng) {
      setState("NoState");
      return meshproto::fail("peer sessions: " + eng.error().message);
    }
    // The engine's loop serves the relay connection's socket: a relayed
    // datagram crosses no thread on its way in or out.
    quic::Engine* loop = &(*eng)->first();
    link->hostOn(
        {[loop](int fd, std::function<bool()> readable) { loop->watch(fd, std::move(readable)); },
         [loop](int fd) { loop->unwatch(fd); }});
    loadLearned();
    {
      std::lock_guard lock(mu);
      if (closed)
        return meshproto::fail("the node is closed");  // close() came first: start nothing
      id = *ident;
      controlCtx = *tctx;
      udpPort = (*eng)->port();
      udpV6 = (*eng)->hasIPv6();
      engine = std::move(*eng);
      relayLink = std::move(link);
      control =
          std::make_unique<ControlClient>(*url, controlCtx, *id, cfg.hostName, cfg.authKey, *this);
      control->useAddresses(cfg.controlAddrs);
      control->limitPeers(cfg.maxPeers);
      control->useIdToken(cfg.idToken);
      if (*pendingKey) control->holdPendingKey(**pendingKey);
    }
    log("node key " + id->publicKeyHex() + ", peer sessions on udp port " +
        std::to_string(udpPort));
  }
  if (auto started = control->start(limit); !started) {
    setState("NeedsLogin");
    return std::unexpected(started.error());
  }
  if (newPin) {  // the server of that pin answered: keep its certificate's pin
    if (auto saved = saveServerPin(*newPin); !saved) log("server pin: " + saved.error().message);
    newPin.reset();
  }
  std::lock_guard lock(mu);
  if (closed) return meshproto::fail("the node is closed");
  state = "Running";
  return statusLocked();
}

void Node::Impl::onWelcome(const wire::NodeInfo& info, const std::string& dom,
                           const std::string& relay) {
  std::vector<std::shared_ptr<quic::StreamCore>> toEnd;
  {
    std::lock_guard lock(mu);
    self = info;
    // The name and tags that the rules' selectors pick this node by.
    access.setSelf(self.name, self.tags);
    ++accessEpoch;
    applyAccessLocked(toEnd, false);
    if (self.os.empty()) self.os = "linux";
    domain = dom;
    relayName = relay;
    hasSelf = true;
    online = true;
    if (state == "NeedsApproval") state = "Starting";
    // The server takes probes and relay sign-ins of registered nodes only:
    // both start here, and the probes again after every reconnect.
    if (!closed && engine && serverUdp) engine->setServerUdp(*serverUdp);
    if (!closed && relayLink) relayLink->start();
  }
  endStreams(toEnd);
  log("on the network as " + info.name + " " + (info.addrs.empty() ? "" : info.addrs[0]));
  learnMapping();
  saveLearned();
}

void Node::Impl::onPeers(const PeerList& list) {
  std::vector<std::shared_ptr<quic::StreamCore>> toEnd;
  {
    std::lock_guard lock(mu);
    std::vector<PeerEntry> next;
    next.reserve(list.size());
    // The previous list's keys by node ID, made only when a key is new to
    // the list (a joined node, or one whose key rotated).
    std::unordered_map<std::string, PublicKey> keyOfId;
    std::map<PublicKey, std::string> former;
    for (const PeerRecord& n : list) {
      if (id && n->key == id->publicKey()) continue;
      if (hasSelf && !self.id.empty() && n->id == self.id) continue;
      PeerEntry* was = findPeerLocked(n->key);
      if (was && !was->record) was = nullptr;  // a key listed twice: taken already
      if (was && was->record == n) {           // the same record: the entry stays as it is
        next.push_back(std::move(*was));
        continue;
      }
      // A peer whose key rotated: its old key still names it for the
      // sessions that run under it.
      if (!was) {
        if (keyOfId.empty()) {
          keyOfId.reserve(peers.size());
          for (const auto& e : peers) {
            if (e.record) keyOfId.emplace(e.info().id, e.key);  // not one moved to next
          }
        }
        if (auto k = keyOfId.find(n->id); k != keyOfId.end() && k->second != n->key) {
          former[k->second] = n->id;
        }
      }
      PeerEntry e;
      e.key = n->key;
      e.record = n;
      e.stats = was ? was->stats : std::make_shared<PeerStats>();
      if (was) unindexLocked(*was);  // its addresses may be others now
      next.push_back(std::move(e));
    }
    // What left the list leaves byAddr (a moved entry has no record).
    bool left = false;
    for (auto& e : peers) {
      if (!e.record) continue;
      unindexLocked(e);
      left = true;
    }
    auto byKey = [](const PeerEntry& a, const PeerEntry& b) { return a.key < b.key; };
    if (!std::is_sorted(next.begin(), next.end(), byKey)) {
      std::sort(next.begin(), next.end(), byKey);
    }
    // Older keys of nodes still on the list keep naming them.
    if (!formerKeys.empty()) {
      std::unordered_set<std::string> ids;
      for (const auto& e : next) ids.insert(e.info().id);
      for (const auto& [key, pid] : formerKeys) {
        if (ids.contains(pid)) former.emplace(key, pid);
      }
    }
    peers.swap(next);
    formerKeys.swap(former);
    applyAccessLocked(toEnd, left);
  }
  endStreams(toEnd);
}

std::vector<quic::PeerPathsPtr> Node::Impl::peerPathsLocked() const {
  std::vector<quic::PeerPathsPtr> out;
  out.reserve(peers.size());
  for (const auto& e : peers) {
    if (e.access.visible()) out.push_back(e.paths);
  }
  return out;
}

PeerEntry* Node::Impl::findPeerLocked(const PublicKey& key) {
  return const_cast<PeerEntry*>(std::as_const(*this).findPeerLocked(key));
}

const PeerEntry* Node::Impl::findPeerLocked(const PublicKey& key) const {
  auto at = std::lower_bound(peers.begin(), peers.end(), key,
                             [](const PeerEntry& e, const PublicKey& k) { return e.key < k; });
  return at != peers.end() && at->key == key ? &*at : nullptr;
}

void Node::Impl::indexLocked(PeerEntry& e) {
  if (e.indexed) return;
  for (const auto& a : e.info().addrs) byAddr.insert_or_assign(a, e.key);
  e.indexed = true;
}

void Node::Impl::unindexLocked(PeerEntry& e) {
  if (!e.indexed) return;
  for (const auto& a : e.info().addrs) {
    if (auto it = byAddr.find(a); it != byAddr.end() && it->second == e.key) byAddr.erase(it);
  }
  e.indexed = false;
}

void Node::Impl::onPunch(const PublicKey& peer, std::vector<std::string> endpoints) {
  std::vector<net::SockAddr> addrs;
  for (const auto& e : endpoints) {
    if (auto a = net::parseIPPort(e)) addrs.push_back(*a);
  }
  std::lock_guard lock(mu);
  if (engine && !closed) engine->punch(peer, std::move(addrs));
}

void Node::Impl::requestPunch(const PublicKey& peer) {
  // On the engine's loop: ControlClient::requestPunch only queues.
  ControlClient* ctl = nullptr;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    // The pointer stays good after the lock is released, because close() stops the client without
    // destroying it.
    ctl = control.get();
  }
  if (ctl) ctl->requestPunch(peer);
}

void Node::Impl::onPending(const std::string& pid, const std::string& message) {
  {
    std::lock_guard lock(mu);
    if (!closed) state = "NeedsApproval";
  }
  notice(pendingNotice(pid, message));
}

void Node::Impl::onRemoved(const std::string& message) {
  {
    // A removed node has no network any more: no peers to reach or accept.
    std::lock_guard lock(mu);
    if (!closed) state = "NeedsLogin";
    online = false;
    peers.clear();
    byAddr.clear();
    openStreams.clear();
    if (engine) engine->setPeers({});
  }
  if (message.find("node key expired") != std::string::npos ||
      message.find("node key was replaced") != std::string::npos) {
    notice("this computer can't log in any more: " + message);
  } else {
    notice("this computer was removed from the network (" + message + ")");
  }
}

void Node::Impl::onServerAddress(const net::SockAddr& addr) {
  // The server's UDP port is where its control connection went: the
  // address's port is both.
  std::lock_guard lock(mu);
  serverUdp = addr;
  if (relayLink) relayLink->preferServer(addr);
}

void Node::Impl::onOnline(bool on) {
  std::lock_guard lock(mu);
  online = on;
}

Status Node::Impl::statusLocked() const {
  Status st;
  st.backendState = state;
  auto view = [](const wire::NodeInfo& n, const PeerStats* s) {
    PeerStatus p;
    p.hostName = n.name;
    p.dnsName = n.dnsName;
    p.os = n.os;
    p.online = n.online;
    p.addrs = n.addrs;
    p.publicKey = n.keyHex;
    p.id = n.id;
    p.endpoints = n.endpoints;
    if (s) {
      std::int64_t ns = s->lastWriteNs.load(std::memory_order_relaxed);
      if (ns != 0) {
        p.lastWrite = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(ns)));
      }
    }
    return p;
  };
  if (hasSelf) {
    st.hasSelf = true;
    st.self = view(self, nullptr);
    st.self.online = online;
    if (st.self.os.empty()) st.self.os = "linux";
    if (id) st.self.publicKey = id->publicKeyHex();
    st.self.endpoints = selfEndpoints;
  }
  for (const auto& e : peers) {
    if (!e.access.visible()) continue;
    PeerStatus p = view(e.info(), e.stats.get());
    std::lock_guard lock(e.stats->mu);
    p.curAddr = e.stats->curAddr;
    p.relay = e.stats->relay;
    st.peers.push_back(std::move(p));
  }
  return st;
}

meshproto::Result<Status> Node::Impl::status(const Limit& limit) {
  if (limit.expired())
    return meshproto::fail(limit.stop.stop_requested() ? "canceled" : "i/o timeout");
  std::lock_guard lock(mu);
  return statusLocked();
}

meshproto::Result<ListenerPtr> Node::Impl::listen(const std::string& network,
                                                  const std::string& address) {
  return listenOnLoop(network, address, {});
}

meshproto::Result<ListenerPtr> Node::Impl::listenOnLoop(const std::string& network,
                                                        const std::string& address,
                                                        std::function<void(ConnPtr)> onStream) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return meshproto::fail("listen " + network + " " + address + ": unknown network " + network);
  }
  auto colon = address.rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    std::string p = address.substr(colon + 1);
    if (!p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos) {
      port = std::stoi(p);
    }
  }
  if (port < 1 || port > 65535)
    return meshproto::fail("listen tcp " + address + ": want :PORT with PORT 1 to 65535");
  std::string addr;
  {
    std::lock_guard lock(mu);
    if (closed) return meshproto::fail("listen tcp " + address + ": the node is closed");
    if (!hasSelf || self.addrs.empty())
      return meshproto::fail("listen tcp " + address + ": the node is not up");
    addr = meshproto::joinEndpoint(self.addrs[0], port);
  }
  return openListener(listeners, port, addr, std::move(onStream));
}

void Node::Impl::close() {
  ControlClient* ctl = nullptr;
  quic::EngineSet* eng = nullptr;
  RelayLink* link = nullptr;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    closing.store(true);
    if (state != "NoState") state = "Stopped";
    ctl = control.get();
    eng = engine.get();
    link = relayLink.get();
  }
  stopAll.request_stop();
  if (ctl) ctl->stop();
  listeners->closeAll();
  // The engine ends every session and stream; it is kept (stopped) so that
  // streams still held by callers find it.
  if (link) link->stop();
  if (eng) eng->stop();
  std::lock_guard l2(mu);
  online = false;
  stateLock.reset();
}

}  // namespace meshnet
