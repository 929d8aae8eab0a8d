// Streams that peers open to this node: directly on the peer listener, or
// back through the relay when the control server asks for it.
#include <poll.h>
#include <sys/socket.h>

#include "node_impl.h"

namespace meshnet {

namespace {

using namespace std::chrono_literals;
constexpr auto kHandshakeLimit = 10s;
constexpr int kMaxHandshakes = 4096;

}  // namespace

bool Node::Impl::knownKey(const PublicKey& k) {
  std::lock_guard lock(mu);
  if (closed) return false;
  if (id && k == id->publicKey()) return true;
  for (const auto& p : peers) {
    if (p.info.key == k) return true;
  }
  return false;
}

void Node::Impl::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{peerFd.get(), POLLIN, 0}, {acceptWake.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    for (;;) {
      int c = ::accept4(peerFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      net::setNoDelay(c);
      net::Fd fd(c);
      bool more = false;
      {
        // An idle handshake worker takes the connection; when none is idle a
        // new one starts, up to kMaxHandshakes; past that newcomers are
        // turned away rather than starving the node.
        std::lock_guard lock(poolMu);
        if (poolWorkers - poolIdle >= kMaxHandshakes) continue;
        incoming.push_back(std::move(fd));
        if (poolIdle > static_cast<int>(incoming.size()) - 1) {
          poolCv.notify_one();
        } else {
          ++poolWorkers;
          more = true;
        }
      }
      if (more && !spawn([this] { handshakeWorker(); })) return;
    }
  }
}

void Node::Impl::handshakeWorker() {
  constexpr auto kIdleFor = std::chrono::seconds(30);
  std::unique_lock lock(poolMu);
  for (;;) {
    if (incoming.empty()) {
      ++poolIdle;
      bool got = poolCv.wait_for(lock, kIdleFor, [&] { return poolClosed || !incoming.empty(); });
      --poolIdle;
      if (!got || poolClosed) break;
    }
    net::Fd fd = std::move(incoming.front());
    incoming.pop_front();
    lock.unlock();
    handleIncoming(std::move(fd), nullptr, std::nullopt);
    lock.lock();
  }
  --poolWorkers;
}

void Node::Impl::handleIncoming(net::Fd fd, SSL* outer, std::optional<PublicKey> from) {
  const Limit limit{std::chrono::steady_clock::now() + kHandshakeLimit, stopAll.get_token()};
  const KeyCheck check = [this, from](const PublicKey& k) {
    if (from && k != *from) return false;
    return knownKey(k);
  };
  SSL* ssl = newPeerSession(serverCtx.get(), &check);
  if (!ssl || !attachTransport(ssl, fd.get(), outer)) {
    if (ssl) SSL_free(ssl);
    if (outer) SSL_free(outer);
    return;
  }
  SSL_set_accept_state(ssl);
  auto s = std::make_unique<Stream>(std::move(fd), ssl, outer);
  if (auto h = s->handshake(limit); !h) {
    log("peer stream refused: " + h.error().message);
    return;
  }
  clearKeyCheck(ssl);
  PublicKey key{};
  if (!peerKey(ssl, key) || !knownKey(key)) return;
  auto line = s->readLine(limit, 4096);
  if (!line) return;
  auto req = wire::parseLine(*line);
  if (!req) return;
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
    if (id && key == id->publicKey()) {
      addrs = self.addrs;
      stats = selfStats;
    } else {
      for (const auto& p : peers) {
        if (p.info.key == key) {
          addrs = p.info.addrs;
          stats = p.stats;
          break;
        }
      }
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
  auto refuse = [&] {
    (void)s->writeText("{\"ok\":false,\"error\":\"connection refused\"}\n", limit);
    (void)s->closeWrite();
  };
  if (port < 1 || port > 65535 || !listeners->find(port)) {
    refuse();
    return;
  }
  s->setAddrs(local, remote);
  s->setStats(stats);
  if (!s->enroll(streams)) return;
  if (auto w = s->writeText("{\"ok\":true}\n", limit); !w) return;
  if (!listeners->deliver(port, s)) {
    s->close();
  }
}

void Node::Impl::relayAccept(const std::string& session, const std::string& fromHex) {
  auto from = keyFromHex(fromHex);
  if (!from || !knownKey(*from)) {
    log("relay request from an unknown node ignored");
    return;
  }
  auto sig = id->sign("vesk-mesh relay-accept\n" + session);
  if (!sig) return;
  wire::Json first = {{"type", "relay-accept"},
                      {"nodeKey", id->publicKeyHex()},
                      {"session", session},
                      {"sig", toHex(*sig)}};
  auto relay = control->openRelay(first, Limit::after(kHandshakeLimit, stopAll.get_token()));
  if (!relay) {
    log("relayed stream: " + relay.error().message);
    return;
  }
  auto [fd, outer] = (*relay)->detach();
  handleIncoming(std::move(fd), outer, *from);
}

void Node::Impl::onRelayRequest(const std::string& session, const std::string& fromHex) {
  spawn([this, session, fromHex] { relayAccept(session, fromHex); });
}

}  // namespace meshnet
