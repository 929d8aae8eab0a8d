#include "control_client.h"

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <random>

#include "meshproto/address_text.h"
#include "net.h"
#include "server_pin.h"

namespace meshnet {

namespace {

using namespace std::chrono_literals;
constexpr auto kPingEvery = 10s;
constexpr auto kSilentDead = 30s;
// Changes of the peer list reach the node at most every 250 ms after the
// first list, and less often for a long list (2 ms per peer, up to 5 s):
// rebuilding the node's tables costs O(peers), and a large network changes
// many times a second while its nodes come and go, so this bounds what a
// node spends on it. A punch request brings them at once.
std::chrono::milliseconds peersEvery(std::size_t peers) {
  return std::clamp(std::chrono::milliseconds(2 * peers), std::chrono::milliseconds(250),
                    std::chrono::milliseconds(5000));
}
// A change of the access rules or of this node's tags reaches the node
// this soon at the latest.
constexpr std::chrono::milliseconds kAccessEvery{250};
// Two computers with one node key: the one replaced waits this long, twice
// as long each further time, before it takes the connection back.
constexpr std::chrono::seconds kClashWaitFirst = 60s;
constexpr std::chrono::seconds kClashWaitMax = 16min;
// How long a stop waits for the leave line to be sent.
constexpr auto kLeaveWait = 1s;
// A rotation whose new key could not be made is tried again this much later.
constexpr auto kRotateRetry = 1min;

// For tests only: VESK_MESH_TEST_ROTATION_CRASH=N kills this process at step
// N of a key rotation (1: the new key is written as pending; 2: the rotate
// is sent; 3: the server confirmed, before the new key is made current), as
// a crash there would.
void crashAtRotationStep(int step) {
  static const int wanted = [] {
    const char* v = std::getenv("VESK_MESH_TEST_ROTATION_CRASH");
    return v == nullptr ? 0 : std::atoi(v);
  }();
  if (wanted == step) ::raise(SIGKILL);
}

}  // namespace

// events is kept by reference and must outlive the client. firstPick_ is drawn once, so until a
// connection has opened, each dial() begins at the same place in the address list.
ControlClient::ControlClient(ControlURL url, CtxPtr tlsCtx, Identity id, std::string hostName,
                             std::string authKey, ControlEvents& events)
    : url_(std::move(url)),
      ctx_(std::move(tlsCtx)),
      id_(std::move(id)),
      hostName_(std::move(hostName)),
      authKey_(std::move(authKey)),
      ev_(events),
      firstPick_(std::random_device{}()),
      notices_([this](const std::string& line) { ev_.notice(line); }) {}

ControlClient::~ControlClient() {
  stop();
}

// The pointer is borrowed: it must be set back to null before its stream is destroyed, as stop()
// and requestPunch() use it under mu_.
void ControlClient::setCurrent(Stream* s) {
  std::lock_guard lock(mu_);
  current_ = s;
}

void ControlClient::setServing(bool serving) {
  {
    std::lock_guard lock(mu_);
    serving_ = serving;
    if (!serving) punches_.clear();
  }
  if (!serving) cv_.notify_all();
}

bool ControlClient::leaving() const {
  std::lock_guard lock(mu_);
  return leaving_;
}

void ControlClient::stop() {
  {
    // A serving connection says that this node leaves before it ends: the
    // client's thread sends it (it alone writes there) and says when.
    std::unique_lock lock(mu_);
    if (serving_ && current_ != nullptr && !leaving_) {
      leaving_ = true;
      current_->setReadDeadline(std::chrono::steady_clock::now());
      cv_.wait_for(lock, kLeaveWait, [this] { return !serving_; });
    }
  }
  {
    std::lock_guard lock(mu_);
    stopSrc_.request_stop();
    if (thread_.joinable()) thread_.request_stop();
    if (current_) current_->close();
  }
  cv_.notify_all();
  // thread_ is only set under mu_ before a stop, so it is settled here.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  first_.reset();
}

meshproto::Result<> ControlClient::start(const Limit& limit) {
  if (url_.text.starts_with("http://")) {
    ev_.log("control server " + url_.text + " without TLS (meant for loopback and tests)");
  }
  std::unique_ptr<Stream> s;
  std::unique_ptr<LineReader> reader;
  for (;;) {
    auto dialled = dial(limit);
    if (!dialled)
      return meshproto::fail("can't reach the control server: " + dialled.error().message);
    {
      std::lock_guard lock(mu_);
      if (stopSrc_.stop_requested()) return meshproto::fail("the node was closed");
      current_ = dialled->get();
    }
    s = std::move(*dialled);
    reader = std::make_unique<LineReader>(*s);
    welcomed_ = gotPeers_ = false;
    inUse_.clear();  // a refusal of an earlier start() went back to its caller
    auto l = login(*s, *reader, limit);
    if (l) break;
    setCurrent(nullptr);
    if (!(replaced_ && takePendingKey())) return l;
  }
  std::lock_guard lock(mu_);
  if (stopSrc_.stop_requested()) {
    current_ = nullptr;
    return meshproto::fail("the node was closed");
  }
  first_ = std::move(s);
  firstReader_ = std::move(reader);
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
  return {};
}

meshproto::Result<> ControlClient::handle(const std::string& line, Stream& s, const Limit& limit) {
  auto parsed = meshproto::parseServerMessage(line);
  if (!parsed) return meshproto::fail("control server", parsed.error());
  auto send = [&](const meshproto::ClientMsg& m) {
    return s.writeText(meshproto::renderClientMessage(m), limit);
  };
  meshproto::ServerMsg& msg = *parsed;
  if (auto* c = std::get_if<meshproto::ChallengeMsg>(&msg)) {
    auto sig = id_.sign(meshproto::loginText(c->nonceHex, id_.publicKeyHex()));
    if (!sig) return std::unexpected(sig.error());
    return send(meshproto::AuthMsg{std::move(*sig)});
  }
  if (auto* w = std::get_if<meshproto::WelcomeMsg>(&msg)) {
    welcomed_ = true;
    authKey_.clear();  // used up; the node key logs in from now on
    idToken_.clear();
    selfId_ = w->self.id;
    scheduleRotation(w->keyExpires);
    ev_.onWelcome(w->self, w->domain, w->relayName);
    return {};
  }
  if (auto* p = std::get_if<meshproto::PendingMsg>(&msg)) {
    if (p->id != pendingId_) {
      pendingId_ = p->id;
      ev_.onPending(p->id, p->message);
    }
    return {};
  }
  if (auto* p = std::get_if<meshproto::PeersMsg>(&msg)) {
    if (auto c = checkPeerCount(parts_.size() + p->peers.size()); !c) {
      parts_.clear();
      return c;
    }
    if (!parts_.empty() || p->more) {
      std::move(p->peers.begin(), p->peers.end(), std::back_inserter(parts_));
      if (p->more) return {};
      p->peers = std::exchange(parts_, {});
    }
    gotPeers_ = welcomed_;
    for (const auto& n : p->peers) {
      if (n.key == id_.publicKey()) noteSelfTags(n.tags);
    }
    peers_.replaceAll(std::move(p->peers));
    peersChanged_ = true;
    seq_ = p->seq;
    askedFull_ = false;
    return {};
  }
  if (auto* d = std::get_if<meshproto::PeerMsg>(&msg))
    return applyDelta(d->seq, &d->node, "", s, limit);
  if (auto* r = std::get_if<meshproto::RulesMsg>(&msg)) {
    if (r->seq && seq_) {  // numbered among the deltas after a list
      auto order = orderDelta(*r->seq, s, limit);
      if (!order) return std::unexpected(order.error());
      if (*order == DeltaOrder::Old) return {};
    }
    // A whole set each time: one after a gap is as good as any.
    AccessUpdate::Rules rules{r->version, std::nullopt};
    if (r->version != 0) rules.rules = std::move(r->rules);  // version 0: no policy
    access_.rules = std::move(rules);
    return {};
  }
  if (auto* g = std::get_if<meshproto::PeerGoneMsg>(&msg)) {
    return applyDelta(g->seq, nullptr, g->id, s, limit);
  }
  if (auto* e = std::get_if<meshproto::ErrorMsg>(&msg)) {
    // A removed node, or one whose key expired, has no way back by itself.
    if (e->message.find("removed from the network") != std::string::npos ||
        e->message.starts_with("node key expired")) {
      removed_ = true;
    }
    if (isIdentityInUseRefusal(e->message)) inUse_ = e->message;
    if (e->message.starts_with("node key was replaced")) {
      // The server has this node under the pending key (a rotation a crash
      // cut short); without one this is a stale copy of the state folder.
      replaced_ = true;
      if (!pending_) removed_ = true;
    }
    return meshproto::fail("control server refused this node: " + e->message);
  }
  if (auto* w = std::get_if<meshproto::WarningMsg>(&msg)) {
    if (w->code == "key-in-use") {
      notices_.identityInUse(w->message, std::nullopt);
    } else {
      ev_.log("control server warning: " + w->message);
    }
    return {};
  }
  if (auto* r = std::get_if<meshproto::RotatedMsg>(&msg)) {
    rotated(r->keyExpires);
    return {};
  }
  if (std::holds_alternative<meshproto::PingMsg>(msg)) return send(meshproto::PongMsg{});
  if (auto* p = std::get_if<meshproto::PunchMsg>(&msg)) {
    deliverPeers();  // the requester may be new
    ev_.onPunch(p->peer, std::move(p->endpoints));
    return {};
  }
  return {};  // pong and messages of later versions
}

meshproto::Result<> ControlClient::applyDelta(std::uint64_t seq, const wire::NodeInfo* changed,
                                              const std::string& goneId, Stream& s,
                                              const Limit& limit) {
  for (std::size_t n = deltasToDrop_.load(); n > 0;) {
    if (deltasToDrop_.compare_exchange_weak(n, n - 1)) return {};
  }
  auto order = orderDelta(seq, s, limit);
  if (!order) return std::unexpected(order.error());
  if (*order != DeltaOrder::Next) return {};
  // This node's own record carries its tags.
  if (changed && changed->key == id_.publicKey()) noteSelfTags(changed->tags);
  // The entry it replaces has its id or its key.
  const bool removed =
      peers_.remove(changed ? changed->id : goneId, changed ? changed->keyHex : std::string());
  if (changed && changed->key != id_.publicKey() && changed->id != selfId_) {
    peers_.put(*changed);
  } else if (!removed) {
    return {};  // a node this list does not hold, or this node itself
  }
  peersChanged_ = true;
  return checkPeerCount(peers_.size());
}

meshproto::Result<ControlClient::DeltaOrder> ControlClient::orderDelta(std::uint64_t seq, Stream& s,
                                                                       const Limit& limit) {
  // The full list is on its way; an old one.
  if (askedFull_ || (seq_ && seq <= *seq_)) return DeltaOrder::Old;
  if (!seq_ || seq != *seq_ + 1) {
    ev_.log("peer list: missed a change (" + std::to_string(seq) + " after " +
            (seq_ ? std::to_string(*seq_) : std::string("none")) + "); asking for the full list");
    askedFull_ = true;
    auto w = s.writeText(meshproto::renderClientMessage(meshproto::PeersRequestMsg{}), limit);
    if (!w) return std::unexpected(w.error());
    return DeltaOrder::Gap;
  }
  seq_ = seq;
  return DeltaOrder::Next;
}

void ControlClient::deliverPeers() {
  if (!undelivered()) return;
  lastDelivered_ = std::chrono::steady_clock::now();
  if (access_.rules || access_.selfTags) {
    const bool rules = access_.rules.has_value();
    auto inForce = ev_.onAccess(std::exchange(access_, {}), peersChanged_);
    if (rules) toConfirm_ = inForce;
  }
  if (!peersChanged_) return;
  peersChanged_ = false;
  ev_.onPeers(peers_.list());
}

void ControlClient::noteSelfTags(const std::vector<std::string>& tags) {
  // Most records of its own carry other news (endpoints, online): only new
  // tags make the node look at its rules again, and hurry the delivery.
  if (selfTagsSeen_ && *selfTagsSeen_ == tags) return;
  selfTagsSeen_ = tags;
  access_.selfTags = tags;
}

std::chrono::steady_clock::time_point ControlClient::nextDelivery() const {
  // A change of the rules bites within a second however long the list.
  auto every = peersEvery(peers_.size());
  if (access_.rules || access_.selfTags) every = std::min(every, kAccessEvery);
  return lastDelivered_ + every;
}

meshproto::Result<> ControlClient::sendApplied(Stream& s, const Limit& limit) {
  if (!toConfirm_) return {};
  meshproto::RulesAppliedMsg m{*std::exchange(toConfirm_, std::nullopt)};
  return s.writeText(meshproto::renderClientMessage(m), limit);
}

meshproto::Result<> ControlClient::checkPeerCount(std::size_t count) const {
  if (count <= maxPeers_) return {};
  return meshproto::fail(
      "control server: the peer list holds more nodes than this node takes (maxPeers " +
      std::to_string(maxPeers_) + ")");
}

void ControlClient::requestPunch(const PublicKey& peer) {
  std::lock_guard lock(mu_);
  // Before login the wake-up would end login()'s read as an error, hence serving_. The same peer
  // queued twice takes two places.
  if (!serving_ || current_ == nullptr || punches_.size() >= kMaxQueuedPunches) return;
  punches_.push_back(peer);
  // Wakes the client's read wait; it sends the queue and reads on.
  current_->setReadDeadline(std::chrono::steady_clock::now());
}

meshproto::Result<> ControlClient::sendPunches(Stream& s, const Limit& limit) {
  std::deque<PublicKey> queued;
  {
    std::lock_guard lock(mu_);
    queued.swap(punches_);
    if (!leaving_) s.setReadDeadline(std::chrono::steady_clock::time_point::max());
  }
  for (const PublicKey& peer : queued) {
    meshproto::PunchRequestMsg m{meshproto::keyBytes(peer)};
    if (auto w = s.writeText(meshproto::renderClientMessage(m), limit); !w) return w;
  }
  return {};
}

std::optional<std::string> ControlClient::serverUdpEndpoint() const {
  {
    std::lock_guard lock(mu_);
    if (server_) return net::formatAddr(*server_);
  }
  if (url_.host.empty()) return std::nullopt;
  return meshproto::joinEndpoint(url_.host, url_.port);
}

meshproto::Result<std::unique_ptr<Stream>> ControlClient::dial(const Limit& limit) {
  auto addrs = controlAddresses(url_, given_);
  if (!addrs) return std::unexpected(addrs.error());
  std::optional<net::SockAddr> last;
  {
    std::lock_guard lock(mu_);
    last = server_;
  }
  if (last) {
    startFrom(*addrs, *last, true);
  } else {
    std::rotate(addrs->begin(),
                addrs->begin() + static_cast<std::ptrdiff_t>(firstPick_ % addrs->size()),
                addrs->end());
  }
  auto opened = openControl(url_, *addrs, ctx_.get(), limit, [this](const std::string& line) {
    ev_.log("control server: " + line);
  });
  if (!opened) return std::unexpected(opened.error());
  {
    std::lock_guard lock(mu_);
    server_ = opened->addr;
  }
  ev_.onServerAddress(opened->addr);
  return std::move(opened->stream);
}

meshproto::Result<> ControlClient::login(Stream& s, LineReader& r, const Limit& limit) {
  sentEndpoints_ = ev_.endpoints();
  meshproto::HelloMsg hello{meshproto::keyBytes(id_.publicKey()),
                            hostName_,
                            "linux",
                            authKey_,
                            sentEndpoints_,
                            true,
                            true,
                            idToken_};
  seq_.reset();  // deltas go by the lists of this connection
  askedFull_ = false;
  rotateSent_ = false;
  replaced_ = false;
  parts_.clear();
  if (auto w = s.writeText(meshproto::renderClientMessage(hello), limit); !w) {
    return meshproto::fail("control server: " + w.error().message);
  }
  auto lastRecv = std::chrono::steady_clock::now();
  auto nextPing = lastRecv + kPingEvery;
  while (!(welcomed_ && gotPeers_)) {
    Limit slice{std::min(limit.deadline, nextPing), limit.stop};
    auto line = r.next(slice);
    auto now = std::chrono::steady_clock::now();
    if (!line) {
      if (limit.expired()) {
        if (limit.stop.stop_requested()) return meshproto::fail("canceled");
        return meshproto::fail(pendingId_.empty() ? "timed out joining the network"
                                                  : "timed out waiting for approval");
      }
      if (now >= nextPing && line.error().message == "i/o timeout") {
        if (now - lastRecv > kSilentDead)
          return meshproto::fail("control server: connection silent for 30 s");
        if (auto w = s.writeText(meshproto::renderPing(), limit); !w) {
          return meshproto::fail("control server: " + w.error().message);
        }
        nextPing = now + kPingEvery;
        continue;
      }
      return meshproto::fail("control server: " + line.error().message);
    }
    lastRecv = now;
    if (auto h = handle(*line, s, limit); !h) return h;
    if (!r.hasLine()) deliverPeers();
  }
  deliverPeers();
  if (auto a = sendApplied(s, limit); !a)
    return meshproto::fail("control server: " + a.error().message);
  return {};
}

std::string ControlClient::serve(Stream& s, LineReader& r, std::stop_token stop) {
  const Limit forever{};  // stop() closes the stream, which wakes every wait
  struct Serving {        // requestPunch() wakes this loop only while it runs
    ControlClient* c;
    explicit Serving(ControlClient* client) : c(client) { c->setServing(true); }
    ~Serving() { c->setServing(false); }
  } serving{this};
  auto lastRecv = std::chrono::steady_clock::now();
  auto nextPing = lastRecv + kPingEvery;
  while (!stop.stop_requested()) {
    const auto deliverAt = nextDelivery();
    auto wake = undelivered() ? std::min(nextPing, deliverAt) : nextPing;
    if (!rotateSent_) wake = std::min(wake, rotateAt_);
    auto line = r.next(Limit{wake, {}});
    auto now = std::chrono::steady_clock::now();
    if (leaving()) {
      (void)s.writeText(meshproto::renderClientMessage(meshproto::LeaveMsg{}),
                        Limit::after(kLeaveWait));
      return "";
    }
    if (auto p = sendPunches(s, forever); !p) return p.error().message;
    if (!rotateSent_ && now >= rotateAt_) {
      if (auto w = sendRotate(s, forever); !w) return w.error().message;
    }
    if (!line) {
      if (stop.stop_requested()) return "";
      if (line.error().message != "i/o timeout") {
        ev_.log("control connection lost: " + line.error().message);
        return line.error().message;
      }
      if (now >= deliverAt) {
        deliverPeers();
        if (auto a = sendApplied(s, forever); !a) return a.error().message;
      }
      if (now < nextPing) continue;  // woken for punch requests or the peer list
      if (now - lastRecv > kSilentDead) {
        ev_.log("control connection silent for 30 s; reconnecting");
        return "silent for 30 s";
      }
      if (auto w = s.writeText(meshproto::renderPing(), forever); !w) return w.error().message;
      auto eps = ev_.endpoints();
      if (eps != sentEndpoints_) {
        sentEndpoints_ = eps;
        meshproto::EndpointsMsg m{eps};
        if (auto w = s.writeText(meshproto::renderClientMessage(m), forever); !w) {
          return w.error().message;
        }
      }
      nextPing = now + kPingEvery;
      continue;
    }
    lastRecv = now;
    if (auto h = handle(*line, s, forever); !h) {
      ev_.log(h.error().message);
      if (removed_) ev_.onRemoved(h.error().message);
      return h.error().message;
    }
    if (!r.hasLine() && now >= nextDelivery()) deliverPeers();
    if (auto a = sendApplied(s, forever); !a) return a.error().message;
  }
  return "";
}

void ControlClient::scheduleRotation(std::int64_t keyExpires) {
  const auto now = std::chrono::steady_clock::now();
  rotateAt_ = std::chrono::steady_clock::time_point::max();
  if (pending_) {
    rotateAt_ = now;  // a rotation a crash cut short: again at once
    return;
  }
  if (keyExpires == 0) return;
  // Two thirds of the life the key has left from here (its whole life when
  // it was just given).
  const auto left =
      std::chrono::seconds(keyExpires) - std::chrono::system_clock::now().time_since_epoch();
  rotateAt_ = now + std::max<std::chrono::steady_clock::duration>(left * 2 / 3, {});
}

meshproto::Result<> ControlClient::sendRotate(Stream& s, const Limit& limit) {
  if (!pending_) {
    auto key = ev_.newPendingKey();
    if (!key) {
      ev_.log("rotating the node key: " + key.error().message);
      rotateAt_ = std::chrono::steady_clock::now() + kRotateRetry;
      return {};
    }
    pending_ = std::move(*key);
    crashAtRotationStep(1);
  }
  const std::string text = meshproto::rotateText(id_.publicKeyHex(), pending_->publicKeyHex());
  auto sigOld = id_.sign(text);
  if (!sigOld) return std::unexpected(sigOld.error());
  auto sigNew = pending_->sign(text);
  if (!sigNew) return std::unexpected(sigNew.error());
  meshproto::RotateMsg m{meshproto::keyBytes(pending_->publicKey()), std::move(*sigOld),
                         std::move(*sigNew)};
  if (auto w = s.writeText(meshproto::renderClientMessage(m), limit); !w) return w;
  rotateSent_ = true;
  ev_.log("rotating the node key to " + pending_->publicKeyHex());
  crashAtRotationStep(2);
  return {};
}

void ControlClient::rotated(std::int64_t keyExpires) {
  if (!pending_ || !rotateSent_) return;
  crashAtRotationStep(3);
  ev_.keyRotated(*pending_);
  id_ = std::move(*pending_);
  pending_.reset();
  rotateSent_ = false;
  scheduleRotation(keyExpires);
}

bool ControlClient::takePendingKey() {
  if (!pending_) return false;
  replaced_ = false;
  removed_ = false;
  ev_.log("the control server has this node under its pending key; it is the node key now");
  ev_.keyRotated(*pending_);
  id_ = std::move(*pending_);
  pending_.reset();
  return true;
}

std::chrono::milliseconds ControlClient::afterLoss(const std::string& why) {
  if (inUse_.empty()) {
    if (!why.empty()) notices_.lost(why);
    return kReconnectWaitFirst;
  }
  // Successive clashes wait 60, 120, 240, 480 and then 960 s, the most. Nothing sets clashWait_
  // back, so a clash long after the last one goes on from there.
  clashWait_ = clashWait_.count() == 0 ? kClashWaitFirst : std::min(clashWait_ * 2, kClashWaitMax);
  notices_.identityInUse(inUse_, clashWait_);
  inUse_.clear();
  return clashWait_;
}

void ControlClient::run(std::stop_token stop) {
  std::stop_callback relay(stop, [this] { stopSrc_.request_stop(); });
  std::string why = serve(*first_, *firstReader_, stop);
  if (removed_) {
    ev_.onOnline(false);
    setCurrent(nullptr);
    return;
  }
  auto backoff = afterLoss(why);
  while (!stop.stop_requested()) {
    ev_.onOnline(false);
    setCurrent(nullptr);
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, stop, backoff, [] { return false; });
    }
    if (stop.stop_requested()) break;
    backoff = longerReconnectWait(backoff);
    auto s = dial(Limit::after(10s, stop));
    if (!s) {
      ev_.log("reconnecting to the control server: " + s.error().message);
      if (isPinRefusal(s.error().message)) {
        notices_.pinRefused(s.error().message);
      } else {
        notices_.lost(s.error().message);
      }
      continue;
    }
    setCurrent(s->get());
    struct Forget {  // no longer reachable by stop() once s goes
      ControlClient* c;
      ~Forget() { c->setCurrent(nullptr); }
    } forget{this};
    if (stop.stop_requested()) break;
    LineReader r(**s);
    welcomed_ = gotPeers_ = false;
    if (auto l = login(**s, r, Limit::after(30s)); !l) {
      ev_.log("logging in again: " + l.error().message);
      if (replaced_ && takePendingKey()) {
        backoff = std::chrono::milliseconds(0);  // the pending key logs in
        continue;
      }
      if (removed_) {
        ev_.onRemoved(l.error().message);
        break;
      }
      if (!inUse_.empty()) {
        backoff = afterLoss(l.error().message);  // the other computer holds the key
        continue;
      }
      notices_.lost(l.error().message);
      continue;
    }
    ev_.log("control connection back");
    notices_.back();
    why = serve(**s, r, stop);
    if (removed_) break;
    backoff = afterLoss(why);
  }
  setCurrent(nullptr);
}

}  // namespace meshnet
