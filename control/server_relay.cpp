// Relayed streams: a dialler and the peer it names each open a connection,
// and once both have signed in the server copies bytes between them. The
// bytes are the nodes' own TLS records; the server never reads them.
#include "control/crypto.h"
#include "control/log.h"
#include "control/server.h"

namespace control {

namespace {

constexpr std::size_t kRelayHighWater = 1024 * 1024;  // pause the sender above this
constexpr std::size_t kRelayLowWater = 256 * 1024;    // resume it below this

}  // namespace

void ControlServer::onRelayDial(Conn& c, const RelayDialMsg& m) {
  if (!ed25519Verify(m.nodeKey, relayDialText(m.session, hexEncode(m.peer)), m.sig)) {
    refuse(c, "bad signature");
    return;
  }
  if (!directory_.contains(m.nodeKey)) {
    refuse(c, "relay refused: not a registered node");
    return;
  }
  auto peer = onlineConns_.find(m.peer);
  Conn* peerConn = peer == onlineConns_.end() ? nullptr : find(peer->second);
  if (!directory_.contains(m.peer) || peerConn == nullptr) {
    refuse(c, "relay refused: the peer is not online");
    return;
  }
  if (relays_.contains(m.session)) {
    refuse(c, "relay refused: the session is already in use");
    return;
  }
  c.role = Role::RelayWaiting;
  c.session = m.session;
  c.hello.nodeKey = m.nodeKey;
  relays_[m.session] = RelaySession{c.id, m.peer, Clock::now() + options_.relayWait};
  send(*peerConn, renderRelayRequest(m.session, hexEncode(m.nodeKey)));
}

void ControlServer::onRelayAccept(Conn& c, const RelayAcceptMsg& m) {
  if (!ed25519Verify(m.nodeKey, relayAcceptText(m.session), m.sig)) {
    refuse(c, "bad signature");
    return;
  }
  auto it = relays_.find(m.session);
  if (it == relays_.end() || it->second.peer != m.nodeKey) {
    refuse(c, "relay refused: unknown relay session");
    return;
  }
  Conn* dialler = find(it->second.dialConn);
  relays_.erase(it);
  if (dialler == nullptr || dialler->closing) {
    refuse(c, "relay refused: the dialler is gone");
    return;
  }
  c.hello.nodeKey = m.nodeKey;
  c.session = m.session;
  c.role = Role::Relayed;
  c.partner = dialler->id;
  dialler->role = Role::Relayed;
  dialler->partner = c.id;
  send(c, renderRelayOk());
  send(*dialler, renderRelayOk());
  // Bytes that came behind the sign-in lines belong to the stream.
  for (Conn* side : {&c, dialler}) {
    if (side->dead || side->in.empty()) continue;
    std::string rest = std::move(side->in);
    side->in.clear();
    relayBytes(*side, rest.data(), rest.size());
  }
}

void ControlServer::relayBytes(Conn& c, const char* data, std::size_t n) {
  Conn* p = find(c.partner);
  if (p == nullptr) {
    // The partner is gone: bytes for it are dropped while c takes what is
    // still queued for it (closing now could reset that away).
    if (c.out.empty()) close(c);
    return;
  }
  p->out.push(std::string(data, n));
  flush(*p);
  if (p->dead) return;
  updateInterest(*p);
  if (p->out.bytes() > kRelayHighWater) {
    c.paused = true;
    updateInterest(c);
  }
}

void ControlServer::relayEnded(Conn& c) {
  c.readEnded = true;
  updateInterest(c);
  Conn* p = find(c.partner);
  if (p == nullptr) {
    if (c.out.empty()) close(c);
    return;
  }
  flush(*p);  // ends the partner's direction once its queue is empty
  if (!p->dead) updateInterest(*p);
}

// Called when c's queue is empty: resume its partner, pass on an end of
// stream, and close the pair when both directions have ended.
void ControlServer::relayFlushed(Conn& c) {
  Conn* p = find(c.partner);
  if (p == nullptr) {
    (void)c.stream->shutdownWrite();
    close(c);
    return;
  }
  if (p->paused && c.out.bytes() < kRelayLowWater) {
    p->paused = false;
    updateInterest(*p);
  }
  if (p->readEnded && !c.writeEnded) {
    Io r = c.stream->shutdownWrite();
    if (r == Io::WouldBlock) return;
    if (r == Io::Failed) {
      close(c);
      return;
    }
    c.writeEnded = true;
  }
  if (c.writeEnded && p->writeEnded && c.readEnded && p->readEnded) close(c);
}

void ControlServer::expireRelays(Clock::time_point now) {
  std::vector<std::uint64_t> late;
  for (auto it = relays_.begin(); it != relays_.end();) {
    if (now >= it->second.deadline) {
      late.push_back(it->second.dialConn);
      it = relays_.erase(it);
    } else {
      ++it;
    }
  }
  for (std::uint64_t id : late) {
    if (Conn* c = find(id)) refuse(*c, "relay refused: the peer did not answer");
  }
}

}  // namespace control
