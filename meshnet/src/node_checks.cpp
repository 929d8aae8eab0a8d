// Round trips and the network check: what the node measures for people who
// ask why a path is slow, relayed or not there. The engine measures (on its
// loop); here the caller's thread waits for the answers within its limit and
// puts the reasons into words.
#include <algorithm>
#include <condition_variable>
#include <ctime>

#include "meshproto/address_text.h"
#include "node_impl.h"

namespace meshnet {

namespace {

// Measures round trips to peers and the NAT's behaviour, and turns the results into a reason for
// each online peer without a direct path. Calls copy what they need from the node's tables under
// mu, release it, start the engine's measurements and then block on an Answers object that the
// callbacks fill from the loop thread. netcheck starts its pings and the server check together,
// waits for both, and only then asks individual peers about their own NAT. An answer that doesn't
// come in time leaves default or "unknown" values and is not an error.
constexpr auto kCheckWait = std::chrono::milliseconds(2000);

// Answers that engine callbacks deliver on the loop thread, waited for on
// the caller's.
template <typename T>
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<T>> got;
  std::size_t left = 0;

  explicit Answers(std::size_t n) : got(n), left(n) {}
  // The returned function holds a bare pointer to this object, so whoever hands it to the engine
  // must also keep the Answers alive. The callbacks here do so by capturing the shared_ptr beside
  // it.
  std::function<void(T)> slot(std::size_t i) {
    return [this, i](T v) {
      std::lock_guard lock(mu);
      // Only the first answer to a slot counts. Counting a second one would take left down twice,
      // and at zero the unsigned count would wrap and keep wait going until its limit.
      if (got[i]) return;
      got[i] = std::move(v);
      --left;
      cv.notify_all();
    };
  }
  // Waits until every answer came or the limit ended (looked at every few
  // ms for its stop token).
  void wait(const Limit& limit) {
    std::unique_lock lock(mu);
    while (left > 0 && !limit.expired()) {
      // A stop request does not signal cv, so the sleep is cut into slices of at most 20 ms. With
      // 5 ms left before the deadline it sleeps 5, with 500 left it sleeps 20 and looks again.
      auto until = std::min(limit.deadline,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      cv.wait_until(lock, until);
    }
  }
};

std::string utcClock(std::int64_t unixNs) {
  std::time_t t = static_cast<std::time_t>(unixNs / 1'000'000'000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%SZ", &tm);
  return buf;
}

// Compares how the server saw this node from its two ports. Port 40000 seen by both gives "same";
// 40000 by one and 40001 by the other gives "varies". Without both observations there is nothing
// to compare.
std::string mappingOf(const quic::ServerCheck& c) {
  if (!c.answered || c.seenByMappingPort.empty()) return "unknown";
  return c.seen == c.seenByMappingPort ? "same" : "varies";
}

PingReply replyOf(const quic::PingResult& r) {
  return PingReply{r.answered, r.relay, r.via, r.ms};
}

}  // namespace

void Node::Impl::learnMapping() {
  quic::EngineSet* eng = nullptr;
  {
    std::lock_guard lock(mu);
    if (closed || !engine) return;
    eng = engine.get();
  }
  // The callback runs on the loop thread, never under mu (checkServer calls
  // it at once only when the engine stopped).
  eng->checkServer(kCheckWait, [this](quic::ServerCheck c) {
    std::string m = mappingOf(c);
    // A check that failed keeps the mapping learned earlier, so one lost answer does not wipe it
    // out.
    if (m == "unknown") return;
    std::lock_guard lock(mu);
    if (m != natMapping) {
      log(m == "same" ? "this computer's NAT keeps one public port for every destination"
                      : "this computer's NAT gives a new public port for every destination");
    }
    natMapping = m;
  });
}

meshproto::Result<PingReply> Node::Impl::pingKey(const Limit& limit, const PublicKey& key,
                                                 bool overRelay) {
  quic::EngineSet* eng = nullptr;
  {
    std::lock_guard lock(mu);
    if (closed) return meshproto::fail("the node is closed");
    if (state != "Running" || !engine) return meshproto::fail("the node is not up");
    eng = engine.get();
  }
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      limit.deadline - std::chrono::steady_clock::now());
  // A deadline already passed would give a negative wait and becomes 1 ms; one an hour away is cut
  // to 60000 ms. The wait below still follows the caller's own limit.
  wait = std::clamp(wait, std::chrono::milliseconds(1), std::chrono::milliseconds(60000));
  // Shared with the callback, because the caller may give up first and a late answer must still
  // find the slot and its mutex in place.
  auto answers = std::make_shared<Answers<meshproto::Result<quic::PingResult>>>(1);
  eng->ping(key, overRelay, wait,
            [answers, put = answers->slot(0)](meshproto::Result<quic::PingResult> r) {
              put(std::move(r));
            });
  answers->wait(limit);
  std::lock_guard lock(answers->mu);
  // Three outcomes: an empty slot means the limit ended first and gives a default reply, an error
  // from the engine is passed on, and anything else is the measured result.
  if (!answers->got[0]) return PingReply{};
  if (!*answers->got[0]) return std::unexpected(answers->got[0]->error());
  return replyOf(**answers->got[0]);
}

meshproto::Result<PingReply> Node::Impl::ping(const Limit& limit, const std::string& meshAddr) {
  auto ip = meshproto::canonicalIP(meshAddr);
  if (!ip) return meshproto::fail("ping " + meshAddr + ": not a mesh address");
  PublicKey key{};
  {
    std::lock_guard lock(mu);
    if (closed) return meshproto::fail("the node is closed");
    if (!id) return meshproto::fail("the node is not up");
    // This node's own address is looked for in self, since byAddr holds the addresses of visible
    // peers. The ping then goes to the node's own key.
    if (hasSelf && std::find(self.addrs.begin(), self.addrs.end(), *ip) != self.addrs.end()) {
      key = id->publicKey();
    } else {
      auto it = byAddr.find(*ip);
      if (it == byAddr.end()) return meshproto::fail("ping " + meshAddr + ": no route to host");
      key = it->second;
    }
  }
  return pingKey(limit, key, false);
}

std::string Node::Impl::askMapping(const Limit& limit, const PublicKey& key) {
  quic::EngineSet* eng = nullptr;
  {
    std::lock_guard lock(mu);
    if (closed || !engine) return "unknown";
    eng = engine.get();
  }
  const std::string request = wire::dump(wire::Json{{"nat", true}}) + "\n";
  auto core = eng->open(key);
  if (!core->write(std::as_bytes(std::span(request.data(), request.size())), &limit)) {
    core->abort();
    return "unknown";
  }
  // The answer must be one line within 4096 bytes. A failed read, a line that doesn't parse and an
  // answer without "ok" all end as "unknown".
  auto line = core->readLine(limit, 4096);
  core->close();
  if (!line) return "unknown";
  auto answer = wire::parseLine(*line);
  if (!answer || !wire::boolean(*answer, "ok")) return "unknown";
  std::string m = wire::str(*answer, "mapping");
  // The peer's text is not passed on as it stands: a word other than the two known ones counts as
  // "unknown", so callers compare against three values.
  return m == "same" || m == "varies" ? m : "unknown";
}

meshproto::Result<NetCheck> Node::Impl::netcheck(const Limit& limit) {
  struct Target {
    PublicKey key{};
    std::shared_ptr<PeerStats> stats;
  };
  NetCheck out;
  std::vector<Target> targets;
  quic::EngineSet* eng = nullptr;
  {
    std::lock_guard lock(mu);
    if (closed) return meshproto::fail("the node is closed");
    if (state != "Running" || !engine) return meshproto::fail("the node is not up");
    eng = engine.get();
    out.relayName = relayName;
    out.relayConnected = relayLink && relayLink->connected();
    out.mapping = natMapping;
    for (const auto& e : selfEndpoints) {
      if (e.starts_with("[")) out.ipv6.push_back(e);
    }
    // targets and out.peers are filled in step, so index i means the same peer in both after mu is
    // released. The shared stats stay valid even if the peer leaves the list meanwhile.
    for (const auto& p : peers) {
      NetCheck::Peer v;
      v.name = p.info().name;
      v.addr = p.info().addrs.empty() ? "" : p.info().addrs[0];
      v.online = p.info().online;
      out.peers.push_back(std::move(v));
      targets.push_back(Target{p.info().key, p.stats});
    }
  }
  // Everything at once: the server's ports, a round trip over every online
  // peer's session, and one through the relay.
  const std::size_t n = targets.size();
  // Slots 0 to n-1 belong to the peers and slot n to the relay's round trip: with 3 peers, slots
  // 0, 1 and 2, then 3.
  auto pings = std::make_shared<Answers<meshproto::Result<quic::PingResult>>>(n + 1);
  auto server = std::make_shared<Answers<quic::ServerCheck>>(1);
  eng->checkServer(kCheckWait, [server, put = server->slot(0)](quic::ServerCheck c) { put(c); });
  std::optional<std::size_t> relayVia;
  for (std::size_t i = 0; i < n; ++i) {
    auto put = pings->slot(i);
    if (!out.peers[i].online) {
      // An offline peer's slot is filled at once; left empty, it would hold up the wait for the
      // others until the limit.
      put(quic::PingResult{});
      continue;
    }
    // The first online peer serves as the far end for the relay's round trip, and only if the
    // relay link is up.
    if (!relayVia && out.relayConnected) relayVia = i;
    eng->ping(targets[i].key, false, kCheckWait,
              [pings, put](meshproto::Result<quic::PingResult> r) { put(std::move(r)); });
  }
  if (relayVia) {
    out.relayPeer = out.peers[*relayVia].name;
    eng->ping(targets[*relayVia].key, true, kCheckWait,
              [pings, put = pings->slot(n)](meshproto::Result<quic::PingResult> r) {
                put(std::move(r));
              });
  } else {
    pings->slot(n)(quic::PingResult{});
  }
  // The two waits run one after the other, but the measurements already run side by side, so
  // together they take about as long as the slower one.
  server->wait(limit);
  pings->wait(limit);
  {
    std::lock_guard lock(server->mu);
    if (server->got[0]) {
      const quic::ServerCheck& c = *server->got[0];
      out.udp = c.answered;
      out.udpMs = c.ms;
      out.seen = c.seen;
      out.seenByMappingPort = c.seenByMappingPort;
      // A fresh result replaces the mapping copied from natMapping; an unknown one leaves that
      // copy standing.
      if (mappingOf(c) != "unknown") out.mapping = mappingOf(c);
    }
  }
  {
    std::lock_guard lock(pings->mu);
    for (std::size_t i = 0; i < n; ++i) {
      if (pings->got[i] && *pings->got[i]) out.peers[i].ping = replyOf(**pings->got[i]);
    }
    if (pings->got[n] && *pings->got[n] && (*pings->got[n])->answered) {
      out.relayAnswered = true;
      out.relayMs = (*pings->got[n])->ms;
    }
  }
  // Why a path is not direct, in the order a user can act on.
  for (std::size_t i = 0; i < n; ++i) {
    NetCheck::Peer& p = out.peers[i];
    if (!p.online) {
      p.why = "it is offline";
      continue;
    }
    // A direct answer needs no reason, so why stays empty. A peer that answered through the relay
    // or not at all goes on to the checks below.
    if (p.ping.answered && !p.ping.relay) continue;
    if (!out.udp) {
      p.why = "UDP blocked on this side: the relay carries it over TCP";
      continue;
    }
    if (out.mapping == "varies") {
      p.why = "this computer's NAT gives a new port for every destination";
      continue;
    }
    // Peers are asked one at a time, each for at most 2 seconds and never past the caller's
    // deadline, so five such peers can add up to 10 seconds. The question comes after the checks
    // on this side, which need no traffic.
    const std::string theirs = askMapping(
        Limit{std::min(limit.deadline, std::chrono::steady_clock::now() + kCheckWait), limit.stop},
        targets[i].key);
    if (theirs == "varies") {
      p.why = "its NAT gives a new port for every destination";
      continue;
    }
    std::int64_t since = 0;
    std::size_t tried = 0;
    {
      // These numbers have their own mutex, and both are copied under it so that the count and the
      // start time belong together.
      std::lock_guard lock(targets[i].stats->mu);
      since = targets[i].stats->unansweredSinceNs;
      tried = targets[i].stats->endpointsProbed;
    }
    if (since != 0) {
      p.why = "no reply from its " + std::to_string(tried) + " endpoint" + (tried == 1 ? "" : "s") +
              " since " + utcClock(since);
      if (out.mapping == "same" && theirs == "same") {
        p.why +=
            " (both sides' NATs keep ports: a router on the way takes the probes in itself, "
            "or a firewall drops them)";
      }
    } else {
      p.why = "no direct path tried yet";
    }
  }
  return out;
}

}  // namespace meshnet
