// Dialling a peer: its direct endpoints first, all at once, then the relay.
#include <poll.h>

#include <algorithm>

#include "node_impl.h"

namespace meshnet {

namespace {

std::string dialError(const std::string& address, const std::string& why) {
  return "dial tcp " + address + ": " + why;
}

}  // namespace

Attempt Node::Impl::openOn(net::Fd fd, SSL* outer, const DialTarget& t, const std::string& request,
                           const Limit& limit) {
  Attempt a;
  const PublicKey want = t.key;
  const KeyCheck check = [want](const PublicKey& k) { return k == want; };
  SSL* ssl = newPeerSession(clientCtx.get(), &check);
  if (!ssl) {
    if (outer) SSL_free(outer);
    a.error = "tls: cannot make a session";
    return a;
  }
  if (!attachTransport(ssl, fd.get(), outer)) {
    SSL_free(ssl);
    if (outer) SSL_free(outer);
    a.error = "tls: cannot attach the connection";
    return a;
  }
  SSL_set_connect_state(ssl);
  auto s = std::make_unique<Stream>(std::move(fd), ssl, outer);
  if (auto h = s->handshake(limit); !h) {
    a.error = h.error().message;
    return a;
  }
  clearKeyCheck(ssl);
  PublicKey got{};
  if (!peerKey(ssl, got) || got != want) {
    a.error = "tls: the peer presented another key";
    return a;
  }
  if (auto w = s->writeText(request, limit); !w) {
    a.error = w.error().message;
    return a;
  }
  auto line = s->readLine(limit, 4096);
  if (!line) {
    a.error = line.error().message;
    return a;
  }
  auto answer = wire::parseLine(*line);
  if (!answer) {
    a.error = "bad answer from the peer";
    return a;
  }
  if (!wire::boolean(*answer, "ok")) {
    a.refused = true;
    a.error = wire::str(*answer, "error");
    if (a.error.empty()) a.error = "connection refused";
    return a;
  }
  a.stream = std::move(s);
  return a;
}

Attempt Node::Impl::dialDirect(const DialTarget& t, const std::string& request, const Limit& limit,
                               std::string& endpoint) {
  // Endpoints are tried in a staggered race: the last one that worked first,
  // then the rest in order, each started when the ones before have failed or
  // have not connected within kStagger. On a working path only one
  // connection is made; on blocked paths all of them soon run at once.
  constexpr auto kStagger = std::chrono::milliseconds(100);
  struct Pending {
    net::Fd fd;
    std::string ep;
  };
  std::vector<std::string> order;
  {
    std::lock_guard lock(t.stats->mu);
    if (!t.stats->curAddr.empty()) order.push_back(t.stats->curAddr);
  }
  for (const auto& ep : t.endpoints) {
    if (std::find(order.begin(), order.end(), ep) == order.end()) order.push_back(ep);
  }
  std::vector<Pending> pending;
  std::size_t next = 0;
  auto nextStart = std::chrono::steady_clock::now();
  Attempt last;
  last.error = "no direct endpoints";
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    while (next < order.size() && (pending.empty() || now >= nextStart)) {
      const std::string& ep = order[next++];
      auto to = net::parseIPPort(ep);
      if (!to) continue;
      auto fd = net::startConnect(*to);
      if (!fd) {
        last.error = fd.error().message;
        continue;
      }
      pending.push_back(Pending{std::move(*fd), ep});
      nextStart = now + kStagger;
    }
    if (pending.empty()) break;
    if (limit.expired()) {
      last.error = limit.stop.stop_requested() ? "operation canceled" : "i/o timeout";
      break;
    }
    auto until = limit.deadline;
    if (next < order.size()) until = std::min(until, nextStart);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    int timeout = static_cast<int>(
        std::clamp<long long>(left + 1, 0, limit.stop.stop_possible() ? 20 : 1000));
    std::vector<pollfd> p;
    for (auto& c : pending) p.push_back(pollfd{c.fd.get(), POLLOUT, 0});
    int r = ::poll(p.data(), p.size(), timeout);
    if (r <= 0) continue;
    for (std::size_t i = p.size(); i-- > 0;) {
      if (!p[i].revents) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(p[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
      Pending c = std::move(pending[i]);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      if (err != 0) {
        last.error = net::errText(err);
        continue;
      }
      Attempt a = openOn(std::move(c.fd), nullptr, t, request, limit);
      if (a.stream || a.refused) {
        endpoint = c.ep;
        return a;
      }
      last = std::move(a);
    }
  }
  return last;
}

Attempt Node::Impl::dialRelay(const DialTarget& t, const std::string& request, const Limit& limit) {
  Attempt a;
  const std::string session = toHex(randomBytes(8));
  auto sig = id->sign("vesk-mesh relay\n" + session + "\n" + t.keyHex);
  if (!sig) {
    a.error = sig.error().message;
    return a;
  }
  wire::Json first = {{"type", "relay-dial"},
                      {"nodeKey", id->publicKeyHex()},
                      {"peer", t.keyHex},
                      {"session", session},
                      {"sig", toHex(*sig)}};
  auto relay = control->openRelay(first, limit);
  if (!relay) {
    a.error = relay.error().message;
    return a;
  }
  auto [fd, outer] = (*relay)->detach();
  return openOn(std::move(fd), outer, t, request, limit);
}

Result<ConnPtr> Node::Impl::dial(const Limit& limit, const std::string& network,
                                 const std::string& address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return fail("dial " + network + " " + address + ": unknown network " + network);
  }
  auto hp = net::splitHostPort(address);
  if (!hp) return fail("dial tcp " + hp.error().message);
  auto ip = net::canonicalIP(hp->first);
  if (!ip) return fail(dialError(address, "not a mesh address"));
  if (hp->second == 0) return fail(dialError(address, "port 0"));
  DialTarget t;
  std::string relayNameCopy;
  {
    std::lock_guard lock(mu);
    if (closed) return fail(dialError(address, "the node is closed"));
    if (state != "Running" || !id) return fail(dialError(address, "the node is not up"));
    if (hasSelf && std::find(self.addrs.begin(), self.addrs.end(), *ip) != self.addrs.end()) {
      t.self = true;
      t.key = id->publicKey();
      t.stats = selfStats;
      t.endpoints = {net::joinIPPort(peerV6 ? "::1" : "127.0.0.1", peerPort)};
      if (peerV6) t.endpoints.push_back(net::joinIPPort("127.0.0.1", peerPort));
    } else {
      auto it = byAddr.find(*ip);
      if (it == byAddr.end()) return fail(dialError(address, "no route to host"));
      const PeerEntry& e = peers[it->second];
      t.key = e.info.key;
      t.endpoints = e.info.endpoints;
      t.stats = e.stats;
    }
    t.keyHex = toHex(t.key);
    bool v6 = net::isIPv6(*ip);
    for (const auto& a : self.addrs) {
      if (net::isIPv6(a) == v6) {
        t.srcIP = a;
        break;
      }
    }
    if (t.srcIP.empty() && !self.addrs.empty()) t.srcIP = self.addrs[0];
    relayNameCopy = relayName;
  }
  std::uint32_t srcPort = 32768 + nextSrcPort.fetch_add(1) % 28000;
  const std::string local = net::joinIPPort(t.srcIP, static_cast<int>(srcPort));
  const std::string remote = net::joinIPPort(*ip, hp->second);
  const std::string request = wire::dump(wire::Json{{"port", hp->second}, {"src", local}}) + "\n";
  // The caller's stop and the node's close both cut the dial short.
  std::stop_source both;
  std::stop_callback byCaller(limit.stop, [&both] { both.request_stop(); });
  std::stop_callback byClose(stopAll.get_token(), [&both] { both.request_stop(); });
  const Limit all{limit.deadline, both.get_token()};
  auto now = std::chrono::steady_clock::now();
  bool tryDirect;
  {
    std::lock_guard lock(t.stats->mu);
    tryDirect = t.self || now >= t.stats->directRetryAt;
  }
  Attempt a;
  std::string endpoint;
  if (tryDirect) {
    Limit direct{std::min(limit.deadline, now + cfg.directTimeout), all.stop};
    a = dialDirect(t, request, direct, endpoint);
  }
  bool relayed = false;
  if (tryDirect && !a.stream && !a.refused) {
    log("direct paths to " + remote + " failed (" + a.error + ")");
    std::lock_guard lock(t.stats->mu);
    t.stats->directRetryAt = std::chrono::steady_clock::now() + cfg.directRetry;
  }
  if (!a.stream && !a.refused && !t.self && !all.expired()) {
    a = dialRelay(t, request, all);
    relayed = true;
  }
  if (a.refused) return fail(dialError(address, a.error));
  if (!a.stream) {
    if (all.stop.stop_requested()) return fail(dialError(address, "operation canceled"));
    return fail(dialError(address, a.error));
  }
  {
    std::lock_guard lock(t.stats->mu);
    if (relayed) {
      t.stats->curAddr.clear();
      t.stats->relay = relayNameCopy;
    } else {
      t.stats->curAddr = endpoint;
      t.stats->relay.clear();
    }
  }
  a.stream->setAddrs(local, remote);
  a.stream->setStats(t.stats);
  if (!a.stream->enroll(streams)) return fail(dialError(address, "the node is closed"));
  return ConnPtr(std::move(a.stream));
}

}  // namespace meshnet
