// Streams that peers open to this node: the request names the port; a
// listener there gets the stream, otherwise the peer hears "connection
// refused". Runs on the engine's loop thread, so it only looks things up.
#include <algorithm>

#include "node_impl.h"
#include "quic/mesh_stream.h"

namespace meshnet {

namespace {

constexpr char kRefused[] = "{\"ok\":false,\"error\":\"connection refused\"}\n";
constexpr char kAccepted[] = "{\"ok\":true}\n";

void answer(quic::StreamCore& s, std::string_view text) {
  (void)s.write(std::as_bytes(std::span(text.data(), text.size())), nullptr);
}

}  // namespace

void Node::Impl::onIncoming(const PublicKey& key, const std::string& line,
                            std::shared_ptr<quic::StreamCore> s) {
  auto refuse = [&] {
    answer(*s, kRefused);
    s->close();
  };
  auto req = wire::parseLine(line);
  if (!req) {
    s->abort();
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
  {
    std::lock_guard lock(mu);
    std::vector<std::string> addrs;
    bool known = false;
    if (id && key == id->publicKey()) {
      addrs = self.addrs;
      stats = selfStats;
      known = true;
    } else {
      // A peer's key from before it rotated names it for its running sessions.
      auto former = formerKeys.find(key);
      for (const auto& p : peers) {
        if (p.info.key == key || (former != formerKeys.end() && p.info.id == former->second)) {
          addrs = p.info.addrs;
          stats = p.stats;
          known = true;
          break;
        }
      }
    }
    if (!known || closed) {
      s->abort();
      return;
    }
    auto sp = net::splitHostPort(src);
    std::string ip;
    int srcPort = 0;
    if (sp) {
      srcPort = sp->second;
      if (auto c = net::canonicalIP(sp->first)) {
        if (std::find(addrs.begin(), addrs.end(), *c) != addrs.end()) ip = *c;
      }
    }
    if (ip.empty() && !addrs.empty()) ip = addrs[0];
    remote = net::joinIPPort(ip, srcPort);
    std::string mine;
    for (const auto& a : self.addrs) {
      if (net::isIPv6(a) == net::isIPv6(ip)) {
        mine = a;
        break;
      }
    }
    if (mine.empty() && !self.addrs.empty()) mine = self.addrs[0];
    local = net::joinIPPort(mine, port);
  }
  if (port < 1 || port > 65535 || !listeners->find(port)) {
    refuse();
    return;
  }
  answer(*s, kAccepted);
  s->setStats(stats);
  ConnPtr c = std::make_unique<quic::MeshStream>(s, local, remote);
  if (!listeners->deliver(port, c)) s->abort();
}

}  // namespace meshnet
