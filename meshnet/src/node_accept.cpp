// Streams that peers open to this node: the request names the port; a
// stream that the access rules do not allow is refused with a refusal of its
// own before any listener sees it; a listener there gets the stream,
// otherwise the peer hears "connection refused". A request {"nat":true} is
// answered with this computer's NAT mapping ("same", "varies" or "unknown")
// instead. Runs on the engine's loop thread, so it only looks things up.
#include <algorithm>

#include "meshproto/address_text.h"
#include "node_impl.h"
#include "quic/mesh_stream.h"

namespace meshnet {

namespace {

constexpr char kRefused[] = "{\"ok\":false,\"error\":\"connection refused\"}\n";
constexpr char kAccepted[] = "{\"ok\":true}\n";
constexpr char kNotAllowedAnswer[] =
    "{\"ok\":false,\"error\":\"not allowed by the network's access policy\"}\n";

void answer(quic::StreamCore& s, std::string_view text) {
  (void)s.write(std::as_bytes(std::span(text.data(), text.size())), nullptr);
}

}  // namespace

const PeerEntry* Node::Impl::peerOfKeyLocked(const PublicKey& key) const {
  if (const PeerEntry* e = findPeerLocked(key)) return e;
  // A peer's key from before it rotated names it for its running sessions.
  if (auto former = formerKeys.find(key); former != formerKeys.end()) {
    for (const auto& p : peers) {
      if (p.info().id == former->second) return &p;
    }
  }
  return nullptr;
}

void Node::Impl::onIncoming(const PublicKey& key, const std::string& line,
                            std::shared_ptr<quic::StreamCore> s) {
  auto refuse = [&] {
    answer(*s, kRefused);
    s->close();
  };
  auto req = wire::parseLine(line);
  if (!req) {
    refusedMalformed.fetch_add(1, std::memory_order_relaxed);
    s->abort();
    return;
  }
  if (req->contains("nat")) {
    // A peer's network check asks how this computer's NAT maps ports.
    std::string mapping;
    {
      std::lock_guard lock(mu);
      mapping = natMapping;
    }
    answer(*s, wire::dump(wire::Json{{"ok", true}, {"mapping", mapping}}) + "\n");
    s->close();
    return;
  }
  int port = 0;
  if (auto it = req->find("port"); it != req->end() && it->is_number_integer()) {
    port = it->get<int>();
  }
  const std::string src = wire::str(*req, "src");
  // The remote address: the peer's mesh address with the source port it
  // named; the address part must be one of the peer's own.
  std::string remote, local;
  std::shared_ptr<PeerStats> stats;
  bool notAllowed = false;
  std::string refusal;  // the line to log, at most once a minute per peer and port
  {
    std::lock_guard lock(mu);
    std::vector<std::string> addrs;
    const PeerEntry* peer = nullptr;
    if (id && key == id->publicKey()) {
      addrs = self.addrs;
      stats = selfStats;
    } else if (const PeerEntry* found = peerOfKeyLocked(key); found && found->access.visible()) {
      peer = found;
      addrs = peer->info().addrs;
      stats = peer->stats;
    } else {
      refusedUnknownPeer.fetch_add(1, std::memory_order_relaxed);
      s->abort();
      return;
    }
    if (closed) {
      s->abort();
      return;
    }
    if (peer && !peer->access.allowsIn(port)) {
      notAllowed = true;
      if (refusals.shouldLog(peer->info().keyHex, port, RefusalLog::Clock::now())) {
        refusal = "refused a stream from " + peer->info().name + " to port " + std::to_string(port) +
                  ": " + kNotAllowed;
      }
    } else if (peer) {
      (void)trackStreamLocked(peer->info().key, port, true, s);  // allowed: checked just above
    }
    auto sp = net::splitHostPort(src);
    std::string ip;
    int srcPort = 0;
    if (sp) {
      srcPort = sp->second;
      if (auto c = meshproto::canonicalIP(sp->first)) {
        if (std::find(addrs.begin(), addrs.end(), *c) != addrs.end()) ip = *c;
      }
    }
    if (ip.empty() && !addrs.empty()) ip = addrs[0];
    remote = meshproto::joinEndpoint(ip, srcPort);
    std::string mine;
    for (const auto& a : self.addrs) {
      if (meshproto::isIPv6(a) == meshproto::isIPv6(ip)) {
        mine = a;
        break;
      }
    }
    if (mine.empty() && !self.addrs.empty()) mine = self.addrs[0];
    local = meshproto::joinEndpoint(mine, port);
  }
  if (notAllowed) {
    answer(*s, kNotAllowedAnswer);
    s->close();
    if (!refusal.empty()) notice(refusal);
    return;
  }
  if (port < 1 || port > 65535 || !listeners->find(port)) {
    refusedNoListener.fetch_add(1, std::memory_order_relaxed);
    refuse();
    return;
  }
  answer(*s, kAccepted);
  s->setStats(stats);
  ConnPtr c = std::make_unique<quic::MeshStream>(s, local, remote);
  if (!listeners->deliver(port, c)) {
    refusedBacklog.fetch_add(1, std::memory_order_relaxed);
    s->abort();
  }
}

}  // namespace meshnet
