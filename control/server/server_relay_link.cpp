// The datagram relay: each node keeps one relay connection, signed in by a
// fresh challenge, and sends frames naming a peer; the server passes each
// frame to that peer's relay connection with the sender's key in front. The
// frames are QUIC packets the server never reads. Datagram semantics: a
// frame that can't go at once (no such online member, no relay connection,
// its queue over the cap, the sender's pair cap reached) is dropped. A frame
// for a member whose relay connection another server of the network holds
// goes to that server (server_relay_peer.cpp), under the same pair cap.
#include <algorithm>

#include "control/base/crypto.h"
#include "control/base/log.h"
#include "control/server/server.h"

namespace control {

void ControlServer::onRelayHello(Conn& c, const RelayHelloMsg& m) {
  auto nonce = randomHex(32);
  if (!nonce) {
    metrics_.refused(Refusal::Internal);
    refuse(c, "server error: " + nonce.error().message);
    return;
  }
  c.hello.nodeKey = m.nodeKey;
  namedKey(c, m.nodeKey);
  c.nonceHex = std::move(*nonce);
  c.role = Role::RelayChallenged;
  send(c, meshproto::renderRelayChallenge(c.nonceHex));
}

void ControlServer::onRelayAuth(Conn& c, const RelayAuthMsg& m) {
  const std::string& key = c.hello.nodeKey;
  if (!ed25519Verify(key, meshproto::relaySignInText(c.nonceHex, hexEncode(key)), m.sig)) {
    metrics_.refused(Refusal::BadSignature);
    refuse(c, "bad signature");
    return;
  }
  if (!directory_.contains(key)) {
    metrics_.refused(Refusal::BadKey);  // not the key of a registered node
    refuse(c, "relay refused: not a registered node");
    return;
  }
  if (auto it = relayLinks_.find(key); it != relayLinks_.end() && it->second != c.id) {
    std::uint64_t old = it->second;
    relayLinks_.erase(it);
    if (Conn* o = find(old)) close(*o);  // a newer relay connection of the same node
  }
  c.role = Role::RelayLink;
  c.relayLink = std::make_unique<RelayLinkState>(kMaxRelayPairs, options_.deadAfter);
  relayLinks_[key] = c.id;
  c.admittedRead = snapshotReads_;
  if (relayPeersOn()) holderCalls_->held(key);
  keepAliveTcp(c.stream->fd(), options_.deadAfter);
  send(c, renderRelayOk());
  // Frames that came behind the sign-in line.
  if (!c.dead && !c.in.empty()) {
    std::string rest = std::move(c.in);
    c.in.clear();
    relayFrames(c, rest.data(), rest.size());
  }
}

void ControlServer::relayFrames(Conn& c, const char* data, std::size_t n) {
  RelayLinkState& link = *c.relayLink;
  link.decoder.feed(std::string_view(data, n));
  const std::string& from = c.hello.nodeKey;
  const meshproto::PublicKey fromKey = *meshproto::keyOfBytes(from);
  const auto now = Clock::now();
  // The frames of this batch per destination, queued with one piece and
  // written with one flush each.
  std::vector<std::pair<Conn*, std::string>> batches;
  // Frames for nodes that another server holds.
  PeerOut elsewhere;
  for (;;) {
    auto frame = link.decoder.next();
    if (!frame) {
      logLine("relay connection of " + hexEncode(from).substr(0, 16) +
              " closed: " + frame.error().message);
      close(c);
      break;
    }
    if (!*frame) break;
    std::string to = meshproto::keyBytes((*frame)->peer);
    if (auto r = rotatedKeys_.find(to); r != rotatedKeys_.end()) to = r->second;
    if (to == from) continue;
    auto target = relayLinks_.find(to);
    if (target == relayLinks_.end()) {
      if (relayPeersOn() && directory_.contains(to) && link.admitPair(to, now)) {
        toPeer(elsewhere, to, PeerFrame{&(*frame)->peer, &fromKey, (*frame)->datagram, nullptr},
               now);
      }
      continue;
    }
    if (!directory_.online(to)) continue;
    Conn* peer = find(target->second);
    if (peer == nullptr || peer->closing) continue;
    auto batch = std::find_if(batches.begin(), batches.end(),
                              [&](const auto& b) { return b.first == peer; });
    std::size_t queued = peer->out.bytes() + (batch == batches.end() ? 0 : batch->second.size());
    if (queued + meshproto::kRelayFrameHeader + (*frame)->datagram.size() > kRelayQueueCap) {
      continue;
    }
    if (!link.admitPair(to, now)) continue;
    if (batch == batches.end()) batch = batches.insert(batches.end(), {peer, std::string()});
    (void)meshproto::appendRelayFrame(batch->second, fromKey, (*frame)->datagram);
    metrics_.relayed((*frame)->datagram.size());
  }
  for (auto& [peer, bytes] : batches) {
    if (peer->dead) continue;
    peer->out.push(std::move(bytes));
    flush(*peer);
    if (!peer->dead) updateInterest(*peer);
  }
  sendToPeers(elsewhere);
}

void ControlServer::relayLinkClosed(Conn& c) {
  auto it = relayLinks_.find(c.hello.nodeKey);
  if (it != relayLinks_.end() && it->second == c.id) {
    relayLinks_.erase(it);
    if (relayPeersOn()) holderCalls_->released(c.hello.nodeKey);
  }
}

void ControlServer::expireRelayPairs(Clock::time_point now) {
  std::size_t pairs = 0;
  for (const auto& [key, id] : relayLinks_) {
    if (Conn* c = find(id); c != nullptr && c->relayLink) {
      c->relayLink->forgetIdle(now);
      pairs += c->relayLink->pairs();
    }
  }
  metrics_.setRelayPairs(pairs);
}

}  // namespace control
