// The node's side of the access rules: what each peer may open and be
// opened, worked out again on every change, and the open streams that a
// change no longer allows, ended on both sides (a reset reaches the peer).
#include "node_impl.h"

namespace meshnet {

std::uint64_t Node::Impl::onAccess(const AccessUpdate& update, bool peersFollow) {
  std::vector<std::shared_ptr<quic::StreamCore>> toEnd;
  std::string said;
  std::uint64_t inForce = 0;
  {
    std::lock_guard lock(mu);
    bool changed = false;
    if (update.rules) {
      if (access.setRules(update.rules->version, update.rules->rules)) {
        changed = true;
        said = update.rules->rules
                   ? "access rules version " + std::to_string(update.rules->version) + ": " +
                         std::to_string(update.rules->rules->size()) + " about this node"
                   : std::string("the network has no access policy");
      } else {
        said = "kept the access rules in force (version " + std::to_string(access.version()) +
               ") over a rules line of version " + std::to_string(update.rules->version);
      }
    }
    if (update.selfTags && *update.selfTags != self.tags) {  // not just another field of its record
      self.tags = *update.selfTags;
      changed = true;
    }
    if (changed) {
      access.setSelf(self.name, self.tags);
      ++accessEpoch;
      if (!peersFollow) applyAccessLocked(toEnd, false);
    }
    inForce = access.version();
  }
  endStreams(toEnd);
  if (!said.empty()) log(said);
  return inForce;
}

void Node::Impl::applyAccessLocked(std::vector<std::shared_ptr<quic::StreamCore>>& toEnd,
                                   bool peersLeft) {
  bool enginePeers = peersLeft;  // the engine's view changed
  for (PeerEntry& e : peers) {
    if (!e.paths) {
      auto p = std::make_shared<quic::PeerPaths>();
      p->key = e.key;
      p->id = e.info().id;
      p->stats = e.stats;
      p->online = e.info().online;
      for (const auto& ep : e.info().endpoints) {
        if (auto a = net::parseIPPort(ep)) p->endpoints.push_back(*a);
      }
      e.paths = std::move(p);
      enginePeers = true;
    }
    if (e.accessAt == accessEpoch) continue;
    const bool wasVisible = e.accessAt != 0 && e.access.visible();
    e.access = access.forPeer(e.info());
    e.accessAt = accessEpoch;
    if (e.access.visible()) {
      indexLocked(e);
    } else {
      unindexLocked(e);
    }
    if (wasVisible != e.access.visible()) enginePeers = true;
  }
  // Sessions of peers that left the list or are hidden now end here, with
  // their streams. (A list without news changes nothing here.)
  if (engine && enginePeers) engine->setPeers(peerPathsLocked());
  std::erase_if(openStreams, [&](const OpenStream& o) {
    auto core = o.core.lock();
    if (!core) return true;
    const PeerEntry* e = findPeerLocked(o.peer);
    if (!e) return true;  // the engine ends it with the session
    if (o.incoming ? e->access.allowsIn(o.port) : e->access.allowsOut(o.port)) return false;
    toEnd.push_back(std::move(core));
    return true;
  });
}

void Node::Impl::endStreams(const std::vector<std::shared_ptr<quic::StreamCore>>& streams) {
  for (const auto& s : streams) {
    s->abort();  // RESET_STREAM and STOP_SENDING to the peer
    s->breakWith(kNotAllowed);
  }
}

bool Node::Impl::allowsOutNow(const PublicKey& peer, int port) const {
  std::lock_guard lock(mu);
  const PeerEntry* e = findPeerLocked(peer);
  return !e || e->access.allowsOut(port);
}

bool Node::Impl::trackStreamLocked(const PublicKey& peer, int port, bool incoming,
                                   const std::shared_ptr<quic::StreamCore>& core) {
  // The rules may have changed since the caller looked (a peer gone from
  // the list takes its session along).
  if (const PeerEntry* e = findPeerLocked(peer)) {
    const PeerAccess& a = e->access;
    if (!(incoming ? a.allowsIn(port) : a.allowsOut(port))) return false;
  }
  if (openStreams.size() >= openStreamsPruneAt) {
    std::erase_if(openStreams, [](const OpenStream& o) { return o.core.expired(); });
    openStreamsPruneAt = std::max<std::size_t>(64, 2 * openStreams.size());
  }
  openStreams.push_back(OpenStream{peer, port, incoming, core});
  return true;
}

}  // namespace meshnet
