// The engine's measurements for people: a round trip to a peer on the path
// its session uses (a signed probe there, answered by the peer's signed
// reply, so the relay carries it like any datagram of the session), and the
// control server's two UDP ports, whose views of this node's public port
// tell whether its NAT keeps one port for every destination.
#include <netinet/in.h>

#include <algorithm>

#include "engine.h"
#include "session.h"

namespace meshnet::quic {

namespace {

constexpr Timestamp kMs = 1000000;

double msSince(Timestamp from, Timestamp now) {
  return static_cast<double>(now - from) / static_cast<double>(kMs);
}

// The control server's second UDP port: the one after its first.
net::SockAddr mappingPortOf(const net::SockAddr& server) {
  net::SockAddr a = server;
  const int next = server.port() + 1;
  if (a.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port = htons(static_cast<std::uint16_t>(next));
  } else {
    reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port = htons(static_cast<std::uint16_t>(next));
  }
  return a;
}

}  // namespace

void Engine::ping(const PublicKey& peer, bool overRelay, std::chrono::milliseconds wait,
                  std::function<void(meshproto::Result<PingResult>)> done) {
  {
    std::lock_guard lock(stopMu_);
    if (stopped_) {
      done(meshproto::fail("use of closed network connection"));
      return;
    }
  }
  const auto waitNs = static_cast<Timestamp>(wait.count()) * kMs;
  inbox_->post([this, peer, overRelay, waitNs, d = std::move(done)]() mutable {
    pingOnLoop(peer, overRelay, waitNs, std::move(d));
  });
}

void Engine::pingOnLoop(const PublicKey& peer, bool overRelay, Timestamp wait,
                        std::function<void(meshproto::Result<PingResult>)> done) {
  if (quit_ || !allowedPeer(peer)) {
    done(meshproto::fail("no route to host"));
    return;
  }
  if (overRelay && !relayAvailable()) {
    done(meshproto::fail("no relay"));
    return;
  }
  // Over the session: the one there is, or a new one as a dial makes it.
  if (!overRelay && !sessionFor(peer)) {
    done(meshproto::fail("no route to host"));
    return;
  }
  PendingPing p;
  p.peer = peer;
  p.overRelay = overRelay;
  p.deadline = nowTs() + wait;
  p.done = std::move(done);
  pings_.push_back(std::move(p));
  servePings(nowTs());
}

Timestamp Engine::servePings(Timestamp now) {
  Timestamp next = kNever;
  for (auto it = pings_.begin(); it != pings_.end();) {
    if (now >= it->deadline) {
      auto done = std::move(it->done);
      it = pings_.erase(it);
      done(PingResult{});
      continue;
    }
    std::optional<Path> path;
    if (it->overRelay) {
      path = relayPath(it->peer);
    } else if (auto s = byKey_.find(it->peer); s != byKey_.end()) {
      const Session& x = *s->second;
      if (x.state() == Session::State::kHandshake || x.state() == Session::State::kReady) {
        path = x.path();
      }
    }
    // A ping goes out once its session has a path, and again on the new
    // path when the session moved before the answer came (a first ping on
    // the relay, say, that the peer's relay link was not yet there for).
    if (path && (!it->sent || !(it->path.remote == path->remote))) {
      auto at = probeEndpointOf(path->remote);
      it->nonce = randomNonce();
      auto d = at ? signedPeerProbe(cfg_.identity, it->peer, it->nonce, *at, false)
                  : meshproto::Result<std::vector<std::uint8_t>>(meshproto::fail("no endpoint"));
      if (d) {
        it->path = *path;
        it->sent = true;
        it->sentAt = now;
        sendDatagram(Path{localFor(path->remote), path->remote}, *d);
      }
    }
    next = std::min(next, it->deadline);
    ++it;
  }
  for (auto it = checks_.begin(); it != checks_.end();) {
    const bool complete =
        it->result.answered && (!it->mappingAsked || !it->result.seenByMappingPort.empty());
    if (complete || now >= it->deadline) {
      auto done = std::move(it->done);
      ServerCheck r = it->result;
      it = checks_.erase(it);
      done(r);
      continue;
    }
    next = std::min(next, it->deadline);
    ++it;
  }
  return next;
}

bool Engine::onPingReply(const net::SockAddr& from, const meshproto::PeerProbe& p) {
  for (auto it = pings_.begin(); it != pings_.end(); ++it) {
    if (!it->sent || it->peer != p.from || it->nonce != p.nonce || !(it->path.remote == from)) {
      continue;
    }
    if (!probeGuard_.mayVerify(from, nowTs()) || !meshproto::verifyPeerProbe(p)) return true;
    PingResult r;
    r.answered = true;
    r.ms = msSince(it->sentAt, nowTs());
    r.relay = isRelayAddr(from);
    r.via = r.relay ? (cfg_.relayName ? cfg_.relayName() : "relay") : net::formatAddr(from);
    auto done = std::move(it->done);
    pings_.erase(it);
    done(r);
    return true;
  }
  return false;
}

void Engine::checkServer(std::chrono::milliseconds wait, std::function<void(ServerCheck)> done) {
  {
    std::lock_guard lock(stopMu_);
    if (stopped_) {
      done(ServerCheck{});
      return;
    }
  }
  const auto waitNs = static_cast<Timestamp>(wait.count()) * kMs;
  inbox_->post([this, waitNs, d = std::move(done)]() mutable {
    if (!serverUdp_ || quit_) {
      d(ServerCheck{});
      return;
    }
    PendingCheck c;
    c.result.asked = true;
    c.nonce = randomNonce();
    c.mappingNonce = randomNonce();
    c.sentAt = nowTs();
    c.deadline = c.sentAt + waitNs;
    c.done = std::move(d);
    if (auto p = signedServerProbe(cfg_.identity, c.nonce)) {
      sendDatagram(Path{localFor(*serverUdp_), *serverUdp_}, *p);
    }
    if (serverUdp_->port() < 65535) {
      const net::SockAddr second = mappingPortOf(*serverUdp_);
      if (auto p = signedServerProbe(cfg_.identity, c.mappingNonce)) {
        c.mappingAsked = true;
        sendDatagram(Path{localFor(second), second}, *p);
      }
    }
    checks_.push_back(std::move(c));
  });
}

bool Engine::onServerCheckReply(const meshproto::ServerProbeReply& r) {
  const Timestamp now = nowTs();
  for (auto& c : checks_) {
    if (r.nonce == c.nonce && !c.result.answered) {
      c.result.answered = true;
      c.result.ms = msSince(c.sentAt, now);
      c.result.seen = meshproto::endpointOf(r);
      return true;
    }
    if (c.mappingAsked && r.nonce == c.mappingNonce && c.result.seenByMappingPort.empty()) {
      c.result.seenByMappingPort = meshproto::endpointOf(r);
      return true;
    }
  }
  return false;
}

}  // namespace meshnet::quic
