// The relay between the servers of one network. A server records itself in
// the store as the holder of each relay connection it signs in; a frame for a
// member it does not hold goes, after asking the store who holds it (the
// answer kept a few seconds), over one long-lived link to that server, which
// passes it to its relay connection with the sender named, as for its own
// frames. Links are dialled to the holder's listener on demand, signed in by
// a proof of the network's shared secret both ways, rest after a failure
// (250 ms doubling to 8 s) and close after a minute without frames. A server
// that gets a frame for a node it does not hold says so once a second, and
// the sender asks the store again. Relay bytes never touch the store.
#include <sys/epoll.h>

#include <algorithm>

#include "control/base/crypto.h"
#include "control/base/dial.h"
#include "control/base/log.h"
#include "control/server/server.h"

namespace control {

namespace {

std::string shortKey(const std::string& nodeKey) {
  return hexEncode(nodeKey).substr(0, 16);
}

std::string linkName(const Conn& c) {
  const RelayPeerLink& l = *c.peerLink;
  return "server link " + std::string(l.dialled ? "to " : "from ") +
         (l.peerId.empty() ? std::string("an unnamed server") : l.peerId) + " (" + c.source + ")";
}

}  // namespace

// Each failure returns before holderCalls_ and clusterSecret_ are set, so the two are set together
// or not at all, and under TLS only once linkTls_ is in place.
void ControlServer::startRelayPeers() {
  // Before the loop runs: the one store call here may wait.
  auto secret =
      workers_->callNow<std::string>("clusterSecret", [](Store& s) { return s.clusterSecret(); });
  if (!secret) {
    logLine("relay between servers off: " + secret.error().message);
    return;
  }
  if (tls_) {
    auto ctx = linkTlsContext();
    if (!ctx) {
      logLine("relay between servers off: " + ctx.error().message);
      return;
    }
    linkTls_ = std::move(*ctx);
  }
  holderCalls_ = workerHolderCalls(*workers_, serverId_);
  clusterSecret_ = std::move(*secret);
}

// ---- Sign-in, listener side ------------------------------------------------

void ControlServer::onServerHello(Conn& c, const ServerHelloMsg& m) {
  if (!relayPeersOn()) {
    refuse(c, "server link refused: this server relays for no other server");
    return;
  }
  // The ids at the two ends must differ, as peerLinkUp chooses between two links by comparing
  // them.
  if (m.serverId == serverId_) {
    refuse(c, "server link refused: that is this server's own id");
    return;
  }
  auto nonce = randomBytes(meshproto::kServerLinkNonceBytes);
  if (!nonce) {
    refuse(c, "server error: " + nonce.error().message);
    return;
  }
  // Both ends export the same 32 bytes from their shared TLS session and put them in the
  // transcript, so a proof made on one session does not fit another. Without TLS an empty channel
  // is let through.
  std::string channel = c.stream->exportChannel(meshproto::kServerLinkExporterLabel, 32);
  if (tls_ && channel.empty()) {
    refuse(c, "server link refused: no TLS channel to bind the sign-in to");
    return;
  }
  c.peerLink = std::make_unique<RelayPeerLink>();
  RelayPeerLink& l = *c.peerLink;
  l.peerId = m.serverId;
  // Dialler before listener, for the ids and then the nonces. The dialler fills the same fields in
  // finishDial and onServerLinkReply; the proofs match only if both transcripts are equal.
  l.transcript = {m.serverId, serverId_, m.nonce, *nonce, std::move(channel)};
  c.role = Role::ServerLinkChallenged;
  // The listener proves itself first: the dialler checks this proof before it sends its own. The
  // role in each proof keeps one side's proof from being sent back as the other's.
  send(c,
       meshproto::renderServerChallenge(
           {serverId_, *nonce,
            meshproto::serverLinkProof(clusterSecret_, meshproto::kListenerRole, l.transcript)}));
}

// Relies on the peerLink and transcript that onServerHello left on the connection.
void ControlServer::onServerAuth(Conn& c, const ServerAuthMsg& m) {
  RelayPeerLink& l = *c.peerLink;
  if (!meshproto::serverLinkProofMatches(clusterSecret_, meshproto::kDiallerRole, l.transcript,
                                         m.proof)) {
    refuse(c, "server link refused: no proof of the network's secret");
    return;
  }
  c.role = Role::ServerLink;
  keepAliveTcp(c.stream->fd(), options_.deadAfter);
  // The ok goes out before peerLinkUp, which may queue frames or close the link: the dialler takes
  // nothing but server-ok at this point.
  send(c, meshproto::renderServerOk());
  if (!c.dead) peerLinkUp(c);
}

// ---- Sign-in, dialler side -------------------------------------------------

void ControlServer::dialPeer(const ServerInfo& server) {
  // Until the connection is in conns_, a failure is reported to relayPeers_ here, with 0 for the
  // connection id; later ones are reported by peerLinkClosed.
  auto fd = startDial(server.relayAddress);
  if (!fd) {
    logLine("server link to " + server.id + ": " + fd.error().message);
    relayPeers_.down(server.id, 0, true, Clock::now());
    return;
  }
  // Read before the descriptor is moved into the stream, as epoll_ctl below still needs the
  // number.
  int raw = fd->get();
  auto stream = Stream::makeDialled(std::move(*fd), linkTls_.get());
  if (!stream) {
    logLine("server link to " + server.id + ": " + stream.error().message);
    relayPeers_.down(server.id, 0, true, Clock::now());
    return;
  }
  auto c = std::make_unique<Conn>();
  c->id = nextId_++;
  c->stream = std::move(*stream);
  c->role = Role::ServerLinkDialled;
  c->source = server.relayAddress;
  c->lastHeard = c->lastPing = c->acceptedAt = Clock::now();
  // EPOLLOUT is what tells that the connect has finished; finishDial waits for it.
  c->events = EPOLLIN | EPOLLOUT;
  c->peerLink = std::make_unique<RelayPeerLink>();
  c->peerLink->dialled = true;
  c->peerLink->connecting = true;
  c->peerLink->peerId = server.id;
  epoll_event ev{};
  ev.events = c->events;
  ev.data.u64 = c->id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, raw, &ev) != 0) {
    logLine("server link to " + server.id + ": epoll failed");
    relayPeers_.down(server.id, 0, true, Clock::now());
    return;
  }
  // toPeer dials only while pendingLink is 0, so this record keeps further frames for the same
  // server from starting a second dial, and lets them wait on this one.
  relayPeers_.dialling(server.id, c->id);
  conns_.emplace(c->id, std::move(c));
}

// True only when the connect succeeded and the hello was sent on a connection that is still alive.
bool ControlServer::finishDial(Conn& c, std::uint32_t events) {
  // An error or hang-up ends the wait too, since a failed connect need not be reported as
  // writable; dialOutcome then tells which it was.
  if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return false;
  RelayPeerLink& l = *c.peerLink;
  if (auto r = dialOutcome(c.stream->fd()); !r) {
    logLine(linkName(c) + ": " + r.error().message);
    close(c);
    return false;
  }
  l.connecting = false;
  auto nonce = randomBytes(meshproto::kServerLinkNonceBytes);
  if (!nonce) {
    logLine(linkName(c) + ": " + nonce.error().message);
    close(c);
    return false;
  }
  // Only the dialler's half is known yet; the listener's id and nonce and the channel are added
  // when the challenge comes.
  l.transcript.diallerId = serverId_;
  l.transcript.diallerNonce = *nonce;
  send(c, meshproto::renderServerHello({serverId_, *nonce}));
  return !c.dead;
}

// Two replies are expected in turn, and the role says which: a challenge while ServerLinkDialled,
// then server-ok once the proof has been sent. Anything else closes the link.
void ControlServer::onServerLinkReply(Conn& c, std::string_view line) {
  RelayPeerLink& l = *c.peerLink;
  auto reply = meshproto::parseServerLinkReply(line);
  if (!reply) {
    logLine(linkName(c) + ": bad message: " + reply.error().message);
    close(c);
    return;
  }
  if (auto* refused = std::get_if<meshproto::ServerRefusedMsg>(&*reply)) {
    logLine(linkName(c) + " refused: " + refused->message);
    close(c);
    return;
  }
  if (c.role == Role::ServerLinkDialled) {
    auto* ch = std::get_if<meshproto::ServerChallengeMsg>(&*reply);
    if (ch == nullptr) {
      logLine(linkName(c) + ": bad message: server-challenge expected");
      close(c);
      return;
    }
    // The link is kept in relayPeers_ under the id that was dialled, so another server answering
    // at that address must not take its place.
    if (ch->serverId != l.peerId) {
      logLine(linkName(c) + ": answered as server " + ch->serverId);
      close(c);
      return;
    }
    l.transcript.listenerId = ch->serverId;
    l.transcript.listenerNonce = ch->nonce;
    l.transcript.channel = c.stream->exportChannel(meshproto::kServerLinkExporterLabel, 32);
    // Checked before this side's own proof is sent, so a listener that does not know the secret is
    // never given one.
    if (!meshproto::serverLinkProofMatches(clusterSecret_, meshproto::kListenerRole, l.transcript,
                                           ch->proof)) {
      logLine(linkName(c) + " refused: the server gave no proof of the network's secret");
      close(c);
      return;
    }
    c.role = Role::ServerLinkProving;
    send(c, meshproto::renderServerAuth({meshproto::serverLinkProof(
                clusterSecret_, meshproto::kDiallerRole, l.transcript)}));
    return;
  }
  if (!std::holds_alternative<meshproto::ServerOkMsg>(*reply)) {
    logLine(linkName(c) + ": bad message: server-ok expected");
    close(c);
    return;
  }
  c.role = Role::ServerLink;
  keepAliveTcp(c.stream->fd(), options_.deadAfter);
  peerLinkUp(c);
}

// ---- Signed-in links -------------------------------------------------------

void ControlServer::peerLinkUp(Conn& c) {
  RelayPeerLink& l = *c.peerLink;
  // Both ends get the same answer, so they can agree on which of two crossing links stays. With
  // ids "a" and "b", a link dialled by "a" gives true at "a" ("a" < "b") and at "b" (its peer "a"
  // < "b"); one dialled by "b" gives false at both.
  const bool dialledBySmaller = l.dialled ? serverId_ < l.peerId : l.peerId < serverId_;
  bool keep = true;
  std::uint64_t displaced = relayPeers_.up(l.peerId, c.id, dialledBySmaller, keep);
  if (!keep) {
    // Set before closing, so that peerLinkClosed neither reports a failure nor logs an end for a
    // link that was merely surplus.
    l.closedOnPurpose = true;
    close(c);
    return;
  }
  if (Conn* old = find(displaced); old != nullptr && old->peerLink) {
    old->peerLink->closedOnPurpose = true;
    close(*old);
  }
  logLine(linkName(c) + " up");
  // Starts the idle count, which tickRelayPeers measures from lastFrame.
  l.lastFrame = Clock::now();
  if (!l.held.empty()) {
    // Frames that toPeer held while the link was signing in, already encoded, so they go out as
    // they are.
    c.out.push(std::exchange(l.held, {}));
    flush(c);
    if (!c.dead) updateInterest(c);
  }
  // Frames that came behind the sign-in line.
  if (!c.dead && !c.in.empty()) {
    std::string rest = std::exchange(c.in, {});
    peerLinkFrames(c, rest.data(), rest.size());
  }
}

// Decodes what has arrived, gathers the datagrams per relay connection and writes each connection
// once at the end, instead of flushing for every frame.
void ControlServer::peerLinkFrames(Conn& c, const char* data, std::size_t n) {
  RelayPeerLink& l = *c.peerLink;
  l.decoder.feed(std::string_view(data, n));
  const auto now = Clock::now();
  l.lastFrame = now;
  std::vector<std::pair<Conn*, std::string>> batches;
  std::string notices;
  for (;;) {
    auto frame = l.decoder.next();
    if (!frame) {
      logLine(linkName(c) + " closed: " + frame.error().message);
      close(c);
      // Leaves the loop but not the method: frames decoded before the bad one still reach their
      // nodes.
      break;
    }
    if (!*frame) break;
    std::string to = meshproto::keyBytes((*frame)->to);
    // An empty datagram is the other server's notice that it does not hold this node. Forgetting
    // the holder makes a later frame ask the store again.
    if ((*frame)->datagram.empty()) {
      relayPeers_.forget(to);  // not where this server thought it was
      continue;
    }
    auto target = relayLinks_.find(to);
    Conn* peer = target == relayLinks_.end() ? nullptr : find(target->second);
    if (peer == nullptr) {
      if (l.mayNotice(to, now)) meshproto::appendServerLinkNotHere(notices, (*frame)->to);
      continue;
    }
    if (peer->closing || !directory_.online(to)) continue;
    auto batch = std::find_if(batches.begin(), batches.end(),
                              [&](const auto& b) { return b.first == peer; });
    // The batch is not in the peer's queue yet, so its bytes are added to the queued ones;
    // otherwise one large read could pass the cap.
    std::size_t queued = peer->out.bytes() + (batch == batches.end() ? 0 : batch->second.size());
    if (queued + meshproto::kRelayFrameHeader + (*frame)->datagram.size() > kRelayQueueCap) {
      continue;
    }
    if (batch == batches.end()) batch = batches.insert(batches.end(), {peer, std::string()});
    (void)meshproto::appendRelayFrame(batch->second, (*frame)->from, (*frame)->datagram);
    metrics_.relayed((*frame)->datagram.size());  // where it reaches its node, once
  }
  for (auto& [peer, bytes] : batches) {
    if (peer->dead) continue;
    peer->out.push(std::move(bytes));
    flush(*peer);
    if (!peer->dead) updateInterest(*peer);
  }
  // Notices that do not fit are dropped; frames that still come for the node bring another once
  // mayNotice allows it.
  if (!notices.empty() && !c.dead && c.out.bytes() + notices.size() <= kPeerLinkQueueCap) {
    c.out.push(std::move(notices));
    flush(c);
    if (!c.dead) updateInterest(c);
  }
}

// Must equal what appendTo adds, because toPeer checks the queue cap with it before appending.
std::size_t ControlServer::PeerFrame::size() const {
  return whole != nullptr ? whole->size() : meshproto::kServerLinkFrameHeader + datagram.size();
}

void ControlServer::PeerFrame::appendTo(std::string& out) const {
  // A frame that had to wait is already encoded in whole, and its other fields are then unset.
  if (whole != nullptr) {
    out += *whole;
  } else {
    (void)meshproto::appendServerLinkFrame(out, *to, *from, datagram);
  }
}

// Sends nothing on a signed-in link by itself: it fills batches and asks in out, so the caller
// must finish with sendToPeers.
void ControlServer::toPeer(PeerOut& out, const std::string& to, const PeerFrame& frame,
                           Clock::time_point now) {
  RelayPeers::Route r = relayPeers_.route(to, now);
  if (r.ask) out.asks.push_back(to);
  if (r.kind == RelayPeers::Route::Kind::Drop) return;
  // Encodes a copy only in the branches where the frame must outlast this call.
  auto bytes = [&] {
    std::string b;
    frame.appendTo(b);
    return b;
  };
  if (r.kind == RelayPeers::Route::Kind::Wait) {
    // peerAnswered takes these frames back and routes them once the store has replied.
    relayPeers_.hold(to, bytes());
    return;
  }
  if (r.link == 0) {
    // No link signed in yet: the frame waits on the one being made.
    if (relayPeers_.pendingLink(r.server.id) == 0) dialPeer(r.server);
    // Looked up anew, as dialPeer may have failed and left no pending link; the frame is then
    // dropped.
    Conn* p = find(relayPeers_.pendingLink(r.server.id));
    if (p != nullptr && p->peerLink) (void)p->peerLink->hold(bytes());
    return;
  }
  Conn* link = find(r.link);
  if (link == nullptr || link->closing) return;
  auto batch = std::find_if(out.batches.begin(), out.batches.end(),
                            [&](const auto& b) { return b.first == link; });
  std::size_t queued = link->out.bytes() + (batch == out.batches.end() ? 0 : batch->second.size());
  if (queued + frame.size() > kPeerLinkQueueCap) return;
  if (batch == out.batches.end()) batch = out.batches.insert(out.batches.end(), {link, {}});
  frame.appendTo(batch->second);
}

void ControlServer::sendToPeers(PeerOut& out) {
  const auto now = Clock::now();
  for (auto& [link, bytes] : out.batches) {
    if (link->dead) continue;
    // Sending counts as use as well as receiving, so a link with traffic one way only is not
    // closed as idle.
    link->peerLink->lastFrame = now;
    link->out.push(std::move(bytes));
    flush(*link);
    if (!link->dead) updateInterest(*link);
  }
  out.batches.clear();
  for (const std::string& to : std::exchange(out.asks, {})) {
    // The key is captured by copy, since the answer may come after out is gone.
    holderCalls_->ask(to, [this, to](Result<std::optional<ServerInfo>> holder) {
      peerAnswered(to, std::move(holder));
    });
  }
}

void ControlServer::peerAnswered(const std::string& to, Result<std::optional<ServerInfo>> holder) {
  if (!relayPeersOn()) return;  // stopping
  if (!holder) {
    // The store could not say: what was known goes on for another while.
    logLine("relay holder of " + shortKey(to) + ": " + holder.error().message);
    holder = relayPeers_.holder(to);
  }
  std::optional<ServerInfo> found = std::move(*holder);
  // A record of this server itself is stale: its relay connection is gone.
  if (found && found->id == serverId_) found.reset();
  const auto now = Clock::now();
  std::vector<std::string> waited = relayPeers_.answered(to, found, now);
  if (waited.empty()) return;
  PeerOut out;
  // Each PeerFrame only points at its bytes in waited, which outlives the loop; toPeer copies
  // them.
  for (std::string& bytes : waited) toPeer(out, to, PeerFrame{nullptr, nullptr, {}, &bytes}, now);
  sendToPeers(out);
}

void ControlServer::peerLinkClosed(Conn& c) {
  RelayPeerLink& l = *c.peerLink;
  if (l.peerId.empty()) return;
  const bool wasUp = c.role == Role::ServerLink;
  relayPeers_.down(l.peerId, c.id, !l.closedOnPurpose, Clock::now());
  if (wasUp && !l.closedOnPurpose) logLine(linkName(c) + " ended");
}

void ControlServer::relayHeldAgain(const std::string& nodeKey) {
  // A node whose relay connection has gone from here must not be recorded as held.
  if (relayPeersOn() && relayLinks_.contains(nodeKey)) holderCalls_->held(nodeKey);
}

void ControlServer::tickRelayPeers(Clock::time_point now) {
  if (!relayPeersOn()) return;
  holderCalls_->tick();
  relayPeers_.prune(now);
  // Ids are collected first and looked up again below, so that no connection is closed while
  // conns_ is being walked.
  std::vector<std::uint64_t> idle;
  for (auto& [id, c] : conns_) {
    if (c->dead || c->role != Role::ServerLink) continue;
    RelayPeerLink& l = *c->peerLink;
    if (now - l.lastFrame >= kPeerLinkIdle) idle.push_back(id);
    // An entry older than the one-second notice interval holds nothing back any more; dropping it
    // keeps the table from growing with each unknown node.
    std::erase_if(l.noticed,
                  [&](const auto& e) { return now - e.second >= std::chrono::seconds(1); });
  }
  for (std::uint64_t id : idle) {
    if (Conn* c = find(id)) {
      logLine(linkName(*c) + " idle, closed");
      c->peerLink->closedOnPurpose = true;
      close(*c);
    }
  }
}

}  // namespace control
