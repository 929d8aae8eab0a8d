// Dialling a peer: a stream in the peer's session (the engine makes the
// session when there is none), the request in front, the answer back.
#include <algorithm>

#include "meshproto/address_text.h"
#include "node_impl.h"
#include "quic/mesh_stream.h"

namespace meshnet {

// Turns an address into a connected stream to a peer, or into an error worded like a failed TCP
// dial. route checks the address, picks the engine and prepares the request line from the tables
// under mu; dial then opens the stream, registers it with the access rules, sends the line and
// waits for the peer's one-line answer. Only an answer with "ok" yields a connection. On other
// outcomes dial ends the stream itself.
std::string dialError(const std::string& address, const std::string& why) {
  return "dial tcp " + address + ": " + why;
}

meshproto::Result<Node::Impl::DialRoute> Node::Impl::route(const std::string& network,
                                                           const std::string& address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return meshproto::fail("dial " + network + " " + address + ": unknown network " + network);
  }
  auto hp = net::splitHostPort(address);
  if (!hp) return meshproto::fail("dial tcp " + hp.error().message);
  auto ip = meshproto::canonicalIP(hp->first);
  if (!ip) return meshproto::fail(dialError(address, "not a mesh address"));
  if (hp->second == 0) return meshproto::fail(dialError(address, "port 0"));
  DialRoute r;
  std::string srcIP;
  {
    std::lock_guard lock(mu);
    if (closed) return meshproto::fail(dialError(address, "the node is closed"));
    if (state != "Running" || !id || !engine)
      return meshproto::fail(dialError(address, "the node is not up"));
    // Dialling one of this node's own addresses uses its own key and stats. toPeer stays false, so
    // no access rule is looked up and dial does not track the stream.
    if (hasSelf && std::find(self.addrs.begin(), self.addrs.end(), *ip) != self.addrs.end()) {
      r.key = id->publicKey();
      r.stats = selfStats;
    } else {
      auto it = byAddr.find(*ip);
      if (it == byAddr.end()) return meshproto::fail(dialError(address, "no route to host"));
      // The result is used without a null test, which relies on byAddr naming only keys that are
      // still in peers. Code that removes an entry must take its addresses out of byAddr too.
      const PeerEntry& e = *findPeerLocked(it->second);
      // The peer would refuse it: say so at once.
      if (!e.access.allowsOut(hp->second)) return meshproto::fail(dialError(address, kNotAllowed));
      r.key = e.info().key;
      r.stats = e.stats;
      r.toPeer = true;
    }
    // The source is this node's first address of the target's family, or failing that its first
    // address of either kind.
    bool v6 = meshproto::isIPv6(*ip);
    for (const auto& a : self.addrs) {
      if (meshproto::isIPv6(a) == v6) {
        srcIP = a;
        break;
      }
    }
    if (srcIP.empty() && !self.addrs.empty()) srcIP = self.addrs[0];
    r.eng = &engine->forPeer(r.key);
  }
  // The counter runs through 32768 to 60767 and then starts over: a count of 28001 gives 32769. No
  // socket is bound to this port here; it only labels the stream's local end, so a repeat does not
  // fail.
  std::uint32_t srcPort = 32768 + nextSrcPort.fetch_add(1) % 28000;
  r.local = meshproto::joinEndpoint(srcIP, static_cast<int>(srcPort));
  r.remote = meshproto::joinEndpoint(*ip, hp->second);
  r.port = hp->second;
  r.request = wire::dump(wire::Json{{"port", hp->second}, {"src", r.local}}) + "\n";
  return r;
}

meshproto::Result<ConnPtr> Node::Impl::dial(const Limit& limit, const std::string& network,
                                            const std::string& address) {
  auto r = route(network, address);
  if (!r) return std::unexpected(r.error());
  const PublicKey key = r->key;
  const bool toPeer = r->toPeer;
  const int port = r->port;
  // The caller's stop and the node's close both cut the dial short.
  std::stop_source both;
  std::stop_callback byCaller(limit.stop, [&both] { both.request_stop(); });
  std::stop_callback byClose(stopAll.get_token(), [&both] { both.request_stop(); });
  const Limit all{limit.deadline, both.get_token()};

  auto core = r->eng->open(key);
  // From here a change of the rules that no longer allows it ends it (and
  // the dial fails with the refusal's words).
  bool allowed = true;
  if (toPeer) {
    // route let go of mu, so the rules are looked at again here. Checking and recording under one
    // lock leaves no gap in which a change of the rules could miss this stream.
    std::lock_guard lock(mu);
    allowed = trackStreamLocked(key, port, false, core);
  }
  if (!allowed) {
    core->abort();
    return meshproto::fail(dialError(address, kNotAllowed));
  }
  auto why = [&](const meshproto::Error& e) {
    core->abort();
    // The order decides the message: a stop makes the read or write fail too, and so does a stream
    // ended by the rules. Both causes are looked for before the stream's own error is reported.
    if (both.get_token().stop_requested())
      return meshproto::fail(dialError(address, "operation canceled"));
    if (toPeer && !allowsOutNow(key, port)) return meshproto::fail(dialError(address, kNotAllowed));
    return meshproto::fail(dialError(address, e.message));
  };
  const std::string& request = r->request;
  if (auto w = core->write(std::as_bytes(std::span(request.data(), request.size())), &all); !w) {
    return why(w.error());
  }
  auto line = core->readLine(all, 4096);
  if (!line) return why(line.error());
  auto answer = wire::parseLine(*line);
  if (!answer) return why(meshproto::Error{"bad answer from the peer"});
  if (!wire::boolean(*answer, "ok")) {
    std::string reason = wire::str(*answer, "error");
    // A refusal is a complete exchange, so the stream is closed normally here, while failures that
    // go through why abort it.
    core->close();
    return meshproto::fail(dialError(address, reason.empty() ? "connection refused" : reason));
  }
  core->setStats(r->stats);
  return ConnPtr(std::make_unique<quic::MeshStream>(std::move(core), r->local, r->remote));
}

}  // namespace meshnet
