/*
 * Runs one session with a peer from its first probe to its close and carries its streams over one
 * QUIC connection. An outgoing session probes the peer's direct endpoints and starts the handshake
 * on the first that answers, or on the relay, from which it may move to a direct path later; an
 * incoming one begins at the handshake. Packets enter through onPacket, deadlines through
 * nextTimer and onTimer, and flush writes what is due. Streams wait in waitingOpen_ until the
 * connection is ready, then live in streams_, while sendQ_ holds those that may have something to
 * send.
 */
#include "session.h"

#include <algorithm>
#include <cstring>

#include "engine.h"

namespace meshnet::quic {

namespace {

// Time stamps are in nanoseconds, so this is one millisecond.
constexpr Timestamp kMs = 1000000;
constexpr Timestamp kProbeEvery = 100 * kMs;
// On the relay, direct paths are probed again every directRetry, each
// round with a punch request, so that the peer probes towards this node at
// the same time and both NATs open.
// A session without streams stays this long (a next dial finds it ready),
// then closes.
constexpr Timestamp kLinger = 120000 * kMs;
constexpr std::size_t kMaxRequestLine = 4096;
// Also the size of flush's arrays, which is why its budget may not exceed it.
constexpr std::size_t kBurst = 64;  // packets per flush at most
// checkAlive: the peer has this long to answer, pinged this often meanwhile.
constexpr Timestamp kAliveWait = 3000 * kMs;
// 3000 / 200 gives the peer about 15 chances to answer before it is given up.
constexpr Timestamp kAlivePing = 200 * kMs;

}  // namespace

// nextProbe_ is now, so the first timer call sends probes at once; probeUntil_ bounds the wait for
// a direct answer.
Session::Session(Engine& eng, const PublicKey& peer)
    : eng_(eng), outgoing_(true), keyKnown_(true), peer_(peer), state_(State::kProbing) {
  Timestamp now = nowTs();
  startedAt_ = now;
  probeUntil_ = now + static_cast<Timestamp>(eng.config().directTimeout.count()) * kMs;
  nextProbe_ = now;
  eng.notePunchAttempt(peer);
}

// The peer's key is unknown until acceptPeerKey, so until then the log names the session by its
// source host.
Session::Session(Engine& eng, const Path& path)
    : eng_(eng), outgoing_(false), keyKnown_(false), state_(State::kHandshake), path_(path) {
  startedAt_ = nowTs();
  sourceHost_ = net::formatAddr(path.remote);
  // Cuts at the last colon, so that those inside an IPv6 address stay.
  if (auto c = sourceHost_.rfind(':'); c != std::string::npos) sourceHost_.resize(c);
}

meshproto::Result<> Session::accept(std::span<const std::uint8_t> initial,
                                    const RetryProof* proof) {
  QuicLimits lim;
  lim.maxPacket = packetSizeFor(path_.remote);
  lim.resetKey = &eng_.resetKey();
  lim.cidTag = eng_.cidTag();
  addressProven_ = proof != nullptr;
  auto c = QuicConn::server(*eng_.config().creds, path_, initial, lim, *this, proof);
  if (!c) return std::unexpected(c.error());
  qc_ = std::move(*c);
  // The client's first packets still carry the ID it used before it learnt this side's own, so
  // both must route here.
  for (const std::string& cid : {qc_->scid(), qc_->originalDcid()}) {
    eng_.addCid(cid, this);
    cids_.push_back(cid);
  }
  return {};
}

// The engine's routes hold a plain pointer to this session, so they must go with it.
Session::~Session() {
  for (auto& c : cids_) eng_.removeCid(c);
}

void Session::addStream(std::shared_ptr<StreamCore> s) {
  if (state_ == State::kClosed) {
    s->breakWith("the session to the peer ended");
    return;
  }
  // A stream cancels the linger countdown; 0 means that none runs.
  idleSince_ = 0;
  s->owner = this;
  waitingOpen_.push_back(std::move(s));
  if (state_ == State::kReady) openWaiting();
}

void Session::openWaiting() {
  while (!waitingOpen_.empty()) {
    auto& s = waitingOpen_.front();
    // The user may have closed the stream while it waited; it then costs the peer no stream of its
    // limit.
    if (s->finishedForUser() || s->abortWanted()) {  // given up before it went out
      s->breakWith("use of closed network connection");
      s->owner = nullptr;
      waitingOpen_.pop_front();
      continue;
    }
    std::int64_t id = -1;
    if (!qc_->openStream(id)) return;  // the peer's stream limit: wait for credit
    s->id = id;
    // s refers to the queue's own slot, so the map and the send queue take their copies before the
    // pop destroys it.
    streams_[id] = s;
    queueSend(s);
    waitingOpen_.pop_front();
  }
}

void Session::queueSend(const std::shared_ptr<StreamCore>& s) {
  // The flag mirrors membership in sendQ_, so a stream is queued once however often it is
  // serviced. Code that takes a stream out of the queue must clear it too.
  if (s->queuedForSend) return;
  s->queuedForSend = true;
  sendQ_.push_back(s);
}

void Session::service(const std::shared_ptr<StreamCore>& s) {
  std::uint64_t credit = s->takeCredit();
  if (s->id < 0 || !qc_ || state_ == State::kClosed) return;
  if (!streams_.contains(s->id)) return;
  if (s->abortWanted()) {
    qc_->resetStream(s->id);
    // The bytes of a reset stream still count against the connection's window, which the other
    // streams share, so their credit goes back as well.
    if (credit) qc_->consumed(s->id, credit);
    return;
  }
  if (credit) qc_->consumed(s->id, credit);
  if (s->readEndWanted()) qc_->stopReading(s->id);
  queueSend(s);
}

// A configured 0 still gives 100 ms, so that the timer cannot fall due again at once without end.
Timestamp Session::reprobeEvery() const {
  return static_cast<Timestamp>(std::max<std::int64_t>(eng_.config().directRetry.count(), 100)) *
         kMs;
}

void Session::probe(const net::SockAddr& to, Timestamp now, int hops) {
  auto at = probeEndpointOf(to);
  if (!at) return;
  const meshproto::Nonce nonce = randomNonce();
  auto d = signedPeerProbe(eng_.identity(), peer_, nonce, *at, false);
  if (!d) return;
  // Noted before the send, with the endpoint it goes to, so that an answer can be matched against
  // both.
  probes_.sent(nonce, *at, now);
  eng_.sendDatagram(Path{eng_.localFor(to), to}, *d, hops);
}

// Only looks the nonce up; onProbeAnswered is what uses it up.
bool Session::awaitsAnswer(const meshproto::Nonce& nonce, const net::SockAddr& from) const {
  auto at = probeEndpointOf(from);
  return at && probes_.waits(nonce, *at, nowTs());
}

void Session::onProbeAnswered(const Path& path, const meshproto::Nonce& nonce) {
  // Only the endpoint that a probe went to answers it, once: a reply that
  // someone carried to this node from elsewhere moves nothing.
  auto at = probeEndpointOf(path.remote);
  if (!at || !probes_.answered(nonce, *at, nowTs())) return;
  // The first answer while probing starts the handshake there. On the relay an answer moves the
  // session at once, or is kept in directDue_ until the handshake is done, since migrateTo needs a
  // ready connection. A session already on a direct path ignores it.
  if (state_ == State::kProbing) {
    startOn(path);
  } else if (onRelay_ && state_ == State::kHandshake) {
    directDue_ = path;
  } else if (onRelay_) {
    migrateTo(path);
  }
}

void Session::startOnRelayAtOnce() {
  if (state_ != State::kProbing) return;
  eng_.log("session to " + toHex(peer_).substr(0, 16) +
           " starts on the relay (no direct path proven yet) and probes the direct paths");
  // nextProbe_ and probeUntil_ keep their values, so onTimer goes on with the opening probe rounds
  // during the handshake.
  startOn(eng_.relayPath(peer_));
}

void Session::probeFrom(Timestamp at) {
  if (state_ != State::kProbing || at <= nextProbe_) return;
  // Shifts the whole window and keeps its length: with probes due at 1000 ms and the end at 3000
  // ms, a start at 1400 ms moves the end to 3400 ms. The check above keeps the unsigned difference
  // positive.
  probeUntil_ += at - nextProbe_;
  nextProbe_ = at;
}

void Session::startOn(const Path& path) {
  if (state_ != State::kProbing) return;
  path_ = path;
  onRelay_ = eng_.isRelayAddr(path.remote);
  QuicLimits lim;
  lim.maxPacket = packetSizeFor(path.remote);
  lim.resetKey = &eng_.resetKey();
  lim.cidTag = eng_.cidTag();
  lim.initialTag = loopTagOf(eng_.identity().publicKey());
  auto c = QuicConn::client(*eng_.config().creds, path, lim, *this);
  // qc_ is still null here, so closeWith sends no packet and just fails the waiting streams.
  if (!c) {
    closeWith(c.error().message);
    return;
  }
  qc_ = std::move(*c);
  state_ = State::kHandshake;
  eng_.addCid(qc_->scid(), this);
  cids_.push_back(qc_->scid());
  eng_.sessionPathChosen(*this);
}

void Session::onPacket(const Path& path, std::span<const std::uint8_t> pkt) {
  if (!qc_ || state_ == State::kClosed) return;
  touched_ = true;
  const Timestamp now = nowTs();
  auto r = qc_->read(path, pkt, now);
  if (!r) {
    closeWith(r.error().message);
    return;
  }
  // The peer answered within checkAlive's wait: drop the deadline and go back to the normal
  // keep-alive.
  if (aliveBy_ != kNever) {
    aliveBy_ = kNever;
    qc_->pingEvery(0);
  }
  // The round trip is reported at most once a second, not for each packet.
  if (keyKnown_ && now >= nextRttNote_) {
    nextRttNote_ = now + 1000 * kMs;
    eng_.noteRtt(peer_, qc_->smoothedRtt());
  }
  // onReady is called from inside read, so its follow-up work, which opens streams and may migrate
  // or close, waits until read has returned.
  if (std::exchange(readyDue_, false)) {
    becameReady();
    if (state_ == State::kClosed) return;
  }
  // Lengths are compared first, so that memcmp looks only at bytes that both addresses use.
  if (path.remote.len != path_.remote.len ||
      std::memcmp(&path.remote.ss, &path_.remote.ss, path.remote.len) != 0) {
    // The peer moved (a server sees the client's new path, e.g. from the
    // relay to a direct one); the status shows where the session goes now.
    if (!qc_->isServer()) return;
    path_ = path;
    onRelay_ = eng_.isRelayAddr(path.remote);
    eng_.sessionPathChosen(*this);
  }
}

// The earliest moment onTimer or flush has work; 0 means at once. For fullProbes_ and idleSince_ a
// 0 means not set and must be skipped, whereas aliveBy_ uses kNever and can go straight into the
// minimum.
Timestamp Session::nextTimer() const {
  Timestamp t = kNever;
  if (state_ == State::kClosed) return 0;
  if (state_ == State::kProbing) return std::min(nextProbe_, probeUntil_);
  // The last flush stopped at its budget and may have more to write.
  if (burstCut_) return 0;
  if (qc_) t = qc_->expiry();
  if (onRelay_ && outgoing_) t = std::min(t, nextProbe_);
  if (fullProbes_ != 0) t = std::min(t, fullProbes_);
  if (idleSince_ != 0) t = std::min(t, idleSince_ + kLinger);
  return std::min(t, aliveBy_);
}

void Session::onTimer(Timestamp now) {
  if (state_ == State::kProbing) {
    if (now >= probeUntil_) {
      // The relay is no way out for a session to this node itself.
      if (!eng_.relayAvailable() || peer_ == eng_.identity().publicKey()) {
        closeWith("no direct path to the peer answered");
        return;
      }
      eng_.log("no direct path to " + toHex(peer_).substr(0, 16) + " answered: the relay");
      eng_.forgetDirect(peer_);
      startOn(eng_.relayPath(peer_));
      // probeUntil_ has passed, so from now on the retry branch below runs, first after one whole
      // interval.
      nextProbe_ = now + reprobeEvery();
      return;
    }
    if (now >= nextProbe_) probeRound(now);
    return;
  }
  // The second half of a round: the opening probes went out kOpeningPause earlier, and these
  // follow with the default hops.
  if (fullProbes_ != 0 && now >= fullProbes_) {
    fullProbes_ = 0;
    if (onRelay_ && outgoing_) sendProbes(now);
  }
  if (onRelay_ && outgoing_ && now >= nextProbe_ && now < probeUntil_) {
    probeRound(now);  // the first probes, of a session that started on the relay
  } else if (onRelay_ && outgoing_ && now >= nextProbe_) {
    // The round's probes wait for its punch request, which the engine paces.
    if (roundPunch_ == 0) roundPunch_ = eng_.askPunch(peer_);
    // If askPunch names a time 300 ms ahead, the timer sleeps until then; on waking, roundPunch_
    // is still set, so no second request is made and the probes go out. Clearing it lets the next
    // round ask again.
    if (now < roundPunch_) {
      nextProbe_ = roundPunch_;
    } else {
      roundPunch_ = 0;
      eng_.log("session to " + toHex(peer_).substr(0, 16) +
               " on the relay: punching and probing the direct paths again (round " +
               std::to_string(++probeRounds_) + ")");
      eng_.notePunchAttempt(peer_);
      sendProbes(now, kOpeningHops);
      fullProbes_ = now + kOpeningPause;
      nextProbe_ = now + reprobeEvery();
    }
  }
  if (idleSince_ != 0 && now >= idleSince_ + kLinger) {
    closeWith("idle");
    return;
  }
  if (now >= aliveBy_) {
    abandonFor("the peer stopped answering (it came back with a new session)");
    return;
  }
  // Comes last because the steps above may close the session and return.
  if (qc_ && qc_->expiry() <= now) {
    if (auto r = qc_->handleExpiry(now); !r) closeWith(r.error().message);
  }
}

// The first call sends the opening probes and waits kOpeningPause; later ones repeat with the
// default hops every 100 ms.
void Session::probeRound(Timestamp now) {
  if (!opened_) {
    opened_ = true;
    sendProbes(now, kOpeningHops);
    nextProbe_ = now + kOpeningPause;
    return;
  }
  sendProbes(now);
  nextProbe_ = now + kProbeEvery;
}

void Session::sendProbes(Timestamp now, int hops) {
  const PeerPaths* pp = eng_.peerPaths(peer_);
  if (!pp) return;
  for (const auto& ep : pp->endpoints) probe(ep, now, hops);
  if (pp->stats && !pp->endpoints.empty()) {
    std::lock_guard lock(pp->stats->mu);
    // Set only when it is 0, so that it keeps the start of the silence and not the latest round.
    if (pp->stats->unansweredSinceNs == 0) {
      pp->stats->unansweredSinceNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
    }
    pp->stats->endpointsProbed = pp->endpoints.size();
  }
}

void Session::flush() {
  if (!qc_ || state_ == State::kClosed) return;
  const Timestamp ts = nowTs();
  // Datagrams with Initial packets are padded to the whole buffer: the
  // handshake keeps to the size of a network path.
  const std::size_t pkt =
      state_ == State::kReady ? qc_->maxPacket() : std::min(qc_->maxPacket(), kMaxPacket);
  const std::size_t slots = std::min(kBurst, eng_.txBufferSize() / pkt);
  // At least one packet, at most what the buffer holds: a quantum of 14520 bytes at 1452 a packet
  // allows 10.
  std::size_t budget = std::clamp<std::size_t>(qc_->sendQuantum() / pkt, 1, slots);
  std::uint8_t* buf = eng_.txBuffer();
  Path paths[kBurst];
  UdpSocket::Datagram out[kBurst];
  std::size_t n = 0;
  std::size_t used = 0;  // bytes of the packet being built (coalesced frames)
  (void)used;
  while (n < budget) {
    std::shared_ptr<StreamCore> s;
    StreamCore::Pending p;
    // Drops streams that are closed, blocked or have nothing to send until one qualifies, which
    // stays at the front. If none does, s is null and write gets only the connection's own frames.
    while (!sendQ_.empty()) {
      s = sendQ_.front();
      if (s->id >= 0 && !s->blocked && streams_.contains(s->id) && s->pendingSend(p)) break;
      s->queuedForSend = false;
      sendQ_.pop_front();
      s.reset();
    }
    // n grows only with a finished packet, so after kMore the next stream's bytes join the same
    // slot.
    std::span<std::uint8_t> slot(buf + n * pkt, pkt);
    WriteResult w =
        s ? qc_->write(paths[n], slot, s->id, std::span(p.iov, p.count), p.fin, true, ts)
          : qc_->write(paths[n], slot, -1, {}, false, false, ts);
    if (s && w.consumed >= 0) {
      auto took = static_cast<std::size_t>(w.consumed);
      // The FIN counts as sent only when all the bytes went: if 1400 of 5000 were taken, it is
      // still to come.
      s->sent(took, p.fin && took == p.bytes);
      // Round robin: the stream goes to the back once it had its turn.
      sendQ_.pop_front();
      sendQ_.push_back(s);
    }
    switch (w.kind) {
      case WriteResult::kMore:
        // A stream that made no progress leaves the queue, or the loop would pick it again without
        // end, as kMore does not advance n. A bare FIN takes 0 bytes and is progress all the same.
        if (s && w.consumed <= 0 && !(p.fin && p.bytes == 0)) {
          s->queuedForSend = false;
          std::erase(sendQ_, s);
        }
        continue;
      case WriteResult::kPacket:
        out[n] = UdpSocket::Datagram{&paths[n].remote, slot.first(w.packetLen)};
        ++n;
        continue;
      case WriteResult::kStreamBlocked:
        // onStreamCredit clears this and queues the stream again.
        s->blocked = true;
        s->queuedForSend = false;
        std::erase(sendQ_, s);
        continue;
      case WriteResult::kStreamGone:
        s->queuedForSend = false;
        std::erase(sendQ_, s);
        continue;
      case WriteResult::kNothing:
        break;
      case WriteResult::kFatal:
        // The finished packets must go out first: closeWith writes its packet to the start of the
        // same buffer.
        eng_.sendBatch(std::span(out, n));
        closeWith(w.error);
        return;
    }
    break;
  }
  // A full budget suggests there is more to send, so nextTimer returns 0 and the loop comes
  // straight back.
  burstCut_ = n >= budget;
  eng_.sendBatch(std::span(out, n));
  // Pacing starts with the streams: before a round trip was measured, the
  // initial RTT estimate (333 ms) would space the handshake's flights by
  // tens of milliseconds.
  if (state_ == State::kReady) qc_->updateTxTime(ts);
}

void Session::closeWith(const std::string& why) {
  if (state_ == State::kClosed) return;
  if (qc_ && !qc_->closingOrDraining()) {
    Path p;
    std::uint8_t* buf = eng_.txBuffer();
    std::size_t n = qc_->closePacket(p, std::span(buf, qc_->maxPacket()), why, nowTs());
    if (n > 0) eng_.sendDatagram(p, std::span(buf, n));
  }
  // Set before the streams are broken, so that a nested closeWith returns at its first check. qc_
  // is kept, and the other methods test state_ instead.
  state_ = State::kClosed;
  for (auto& [id, s] : streams_) {
    s->owner = nullptr;
    s->breakWith(why);
  }
  for (auto& s : waitingOpen_) {
    s->owner = nullptr;
    s->breakWith(why);
  }
  streams_.clear();
  waitingOpen_.clear();
  sendQ_.clear();
  eng_.log("session " + std::string(outgoing_ ? "to " : "from ") +
           (keyKnown_ ? toHex(peer_).substr(0, 16) : sourceHost_) + " ended: " + why);
}

// Only streams not yet opened can move to the winner. Open ones finish here, and noteIdle then
// closes the session on its dialling side.
void Session::retireInto(Session& winner) {
  retiring_ = true;
  for (auto& s : waitingOpen_) winner.addStream(s);  // takes ownership
  waitingOpen_.clear();
  // Its dialler closes it: the peer may still open streams on a session it
  // dialled until it learns of the other one itself.
  if (streams_.empty() && outgoing_) closeWith("replaced by the peer's other session");
}

void Session::migrateTo(const Path& path) {
  // In QUIC only the client may migrate, and only after the handshake.
  if (!qc_ || qc_->isServer() || state_ != State::kReady) return;
  if (auto m = qc_->migrate(path, nowTs()); !m) {
    eng_.log("session to " + toHex(peer_).substr(0, 16) +
             " stays on the relay: " + m.error().message);
  } else {
    eng_.log("session to " + toHex(peer_).substr(0, 16) + " moves to " +
             net::formatAddr(path.remote));
    path_ = path;
    // Also ends the relay's probe rounds in onTimer.
    onRelay_ = false;
    eng_.sessionPathChosen(*this);
  }
}

// Ends the session but saves what can be sent anew: streams still waiting, and outgoing ones that
// rewindUnheard could rewind. They leave the containers before closeWith, which breaks whatever it
// finds there.
void Session::abandonFor(const std::string& why) {
  if (state_ == State::kClosed) return;
  std::vector<std::shared_ptr<StreamCore>> again(waitingOpen_.begin(), waitingOpen_.end());
  waitingOpen_.clear();
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto& s = it->second;
    if (s->incoming || !s->rewindUnheard()) {
      ++it;
      continue;
    }
    // ID, queue place and flow-control state belong to this connection; the next one assigns them
    // afresh.
    s->id = -1;
    s->queuedForSend = false;
    s->blocked = false;
    again.push_back(s);
    it = streams_.erase(it);
  }
  std::erase_if(sendQ_, [](const std::shared_ptr<StreamCore>& s) { return s->id < 0; });
  for (auto& s : again) s->owner = nullptr;
  closeWith(why);
  // Handed on after the close, so that they no longer depend on this session.
  for (auto& s : again) eng_.openOnLoop(peer_, std::move(s));
}

bool Session::isStatelessReset(std::span<const std::uint8_t> datagram) {
  return qc_ && state_ != State::kClosed && qc_->isStatelessReset(datagram);
}

void Session::checkAlive(Timestamp now) {
  // A repeated call during the wait does not extend the deadline.
  if (state_ != State::kReady || !qc_ || aliveBy_ != kNever) return;
  aliveBy_ = now + kAliveWait;
  qc_->pingEvery(kAlivePing);
}

void Session::noteIdle(Timestamp now) {
  if (streams_.empty() && waitingOpen_.empty()) {
    idleSince_ = now;
    // The dialled side only waits for its peer to close.
    if (retiring_ && outgoing_) closeWith("replaced by the peer's other session");
  }
}

bool Session::acceptPeerKey(const PublicKey& key) {
  // A dialled session accepts just the key it dialled; an incoming one learns its peer here, if
  // the engine allows that key.
  if (outgoing_) return key == peer_;
  if (!eng_.allowedPeer(key)) return false;
  peer_ = key;
  keyKnown_ = true;
  return true;
}

void Session::onReady() {
  state_ = State::kReady;
  readyAt_ = nowTs();
  readyDue_ = true;
}

void Session::becameReady() {
  eng_.sessionReady(*this);
  // sessionReady may have closed this session, so the state is checked again.
  if (state_ != State::kReady) return;
  openWaiting();
  // Starts the linger countdown if no stream was waiting.
  noteIdle(nowTs());
  if (auto direct = std::exchange(directDue_, std::nullopt); direct && onRelay_) migrateTo(*direct);
}

void Session::onStreamOpen(std::int64_t id) {
  auto core = std::make_shared<StreamCore>(eng_.inbox());
  core->owner = this;
  core->id = id;
  // Until answered is set, this sends the stream's bytes to handleRequestBytes.
  core->incoming = true;
  streams_[id] = core;
  idleSince_ = 0;
}

// The request line may arrive in pieces, which gather in requestLine until the newline; the limit
// counts the line without it.
void Session::handleRequestBytes(const std::shared_ptr<StreamCore>& s,
                                 std::span<const std::uint8_t> data, bool fin) {
  auto nl = std::find(data.begin(), data.end(), '\n');
  std::size_t take = static_cast<std::size_t>(nl - data.begin());
  if (s->requestLine.size() + take > kMaxRequestLine) {
    qc_->resetStream(s->id);
    s->answered = true;
    s->breakWith("request line too long");
    return;
  }
  s->requestLine.append(reinterpret_cast<const char*>(data.data()), take);
  // The newline is consumed but not stored: with 10 bytes and the newline at index 6, 6 are
  // appended, 7 credited and 3 left for the stream.
  qc_->consumed(s->id, nl == data.end() ? data.size() : take + 1);
  if (nl == data.end()) {
    // The stream ended before its line did, so no request can come of it.
    if (fin) {
      qc_->resetStream(s->id);
      s->answered = true;
    }
    return;
  }
  s->answered = true;
  std::span<const std::uint8_t> rest = data.subspan(take + 1);
  // The bytes after the request are the stream's first bytes; the credit
  // for them comes back as they are read.
  if (!rest.empty() || fin) s->deliver(rest, fin);
  eng_.config().onIncoming(peer_, s->requestLine, s);
  s->requestLine.clear();
  s->requestLine.shrink_to_fit();
}

void Session::onStreamData(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  if (s->incoming && !s->answered) {
    handleRequestBytes(s, data, fin);
    return;
  }
  s->deliver(data, fin);
}

void Session::onStreamAcked(std::int64_t id, std::uint64_t upTo) {
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second->acked(upTo);
}

void Session::onStreamAbort(std::int64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second->breakWith("connection reset by peer");
}

void Session::onStreamClosed(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Keeps the stream alive after the map lets go of its reference.
  auto s = it->second;
  streams_.erase(it);
  s->owner = nullptr;
  // A stream that ended before both of its ends arrived was reset.
  s->breakWith("connection reset by peer");
  // Gives the peer back the place this stream took in its limit; without it the peer would run out
  // of streams to open.
  if (s->incoming) qc_->allowOneMoreStream();
  noteIdle(nowTs());
}

void Session::onStreamCredit(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second->blocked = false;
  queueSend(it->second);
}

void Session::onStreamsCredit() {
  // Before that, becameReady opens the waiting streams itself.
  if (state_ == State::kReady) openWaiting();
}

void Session::onNewCid(const std::string& cid) {
  eng_.addCid(cid, this);
  // Remembered so that the destructor can remove the route.
  cids_.push_back(cid);
}

void Session::onRetiredCid(const std::string& cid) {
  eng_.removeCid(cid);
  std::erase(cids_, cid);
}

}  // namespace meshnet::quic
