// A peer session: the QUIC connection to one peer and the streams it
// carries. A session dialled by this node first finds a path (a probe to
// every endpoint of the peer; the first that answers carries it), then
// handshakes; streams asked for meanwhile wait and go out once it is ready.
// When no endpoint answers within the direct time-out the session starts on
// the relay and keeps probing; the first answer later moves it to that
// direct path (a QUIC migration: the streams go on). A session to a peer
// that no direct path reached before starts on the relay at once and probes
// meanwhile.
//
// Thread safety: none; the engine's loop owns every session.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "probes.h"
#include "quic_conn.h"
#include "stream_core.h"

namespace meshnet::quic {

class Engine;

class Session final : public QuicEvents {
 public:
  enum class State { kProbing, kHandshake, kReady, kClosed };
  // A session this node dials to peer (it probes first).
  Session(Engine& eng, const PublicKey& peer);
  // A session a peer dialled; accept() takes its first packet (and the
  // proof of its source address, when it answered a Retry).
  Session(Engine& eng, const Path& path);
  meshproto::Result<> accept(std::span<const std::uint8_t> initial, const RetryProof* proof);
  ~Session() override;

  State state() const { return state_; }
  bool outgoing() const { return outgoing_; }
  bool keyKnown() const { return keyKnown_; }
  const PublicKey& peer() const { return peer_; }
  const Path& path() const { return path_; }
  bool onRelay() const { return onRelay_; }
  bool retiring() const { return retiring_; }
  // When the session was made (an incoming one: its first packet came) and
  // when it became ready (0 before).
  Timestamp startedAt() const { return startedAt_; }
  Timestamp readyAt() const { return readyAt_; }
  const std::string& sourceHost() const { return sourceHost_; }
  bool addressProven() const { return addressProven_; }

  // A stream this node opens; it waits until the session is ready.
  void addStream(std::shared_ptr<StreamCore> s);
  // The user touched the stream (bytes, credit, close, abort).
  void service(const std::shared_ptr<StreamCore>& s);
  // A probe (with a fresh nonce, recorded) to endpoint `to` of the peer;
  // with hops > 0 it lives for that many routers (see kOpeningHops).
  void probe(const net::SockAddr& to, Timestamp now, int hops = 0);
  // Whether a probe with this nonce went to `from` and waits for its answer
  // (the cheap check before a reply's signature).
  bool awaitsAnswer(const meshproto::Nonce& nonce, const net::SockAddr& from) const;
  // A verified reply came from path.remote: when it answers a probe that
  // went there, the session starts there, or moves there from the relay.
  void onProbeAnswered(const Path& path, const meshproto::Nonce& nonce);
  // Handshakes over path (direct, or the relay's).
  void startOn(const Path& path);
  // A session to a peer that no direct path reached before: it handshakes on
  // the relay at once and goes on probing as if it still waited for them;
  // the first answer moves it (once it is ready).
  void startOnRelayAtOnce();
  // This node's punch request for the session goes out at `at` (the engine
  // paces them): the first probes wait for it, and the direct time-out
  // counts from then.
  void probeFrom(Timestamp at);
  void onPacket(const Path& path, std::span<const std::uint8_t> pkt);
  // Whether a packet came since the last call.
  bool takeTouched() { return std::exchange(touched_, false); }
  Timestamp nextTimer() const;
  void onTimer(Timestamp now);
  // Writes what QUIC has to send now.
  void flush();
  // Ends the session: CONNECTION_CLOSE, and every stream fails with why.
  void closeWith(const std::string& why);
  // Another session to the peer won: streams not yet opened move to it, and
  // this one closes once its open streams end (when this node dialled it;
  // else the peer closes it, or it lingers out).
  void retireInto(Session& winner);
  // Moves the session to another path (relay to direct), keeping streams.
  void migrateTo(const Path& path);
  // The peer lost this session (it restarted): it ends now; the streams the
  // peer never heard of go to the next session, the others fail with why.
  void abandonFor(const std::string& why);
  // The control server said the peer's record changed (a new login, other
  // endpoints): the session pings the peer and ends as abandoned when no
  // packet of the peer's comes back within a few seconds.
  void checkAlive(Timestamp now);
  // Whether datagram (one that no connection ID routed) is the peer's
  // Stateless Reset for this session.
  bool isStatelessReset(std::span<const std::uint8_t> datagram);

  // QuicEvents
  bool acceptPeerKey(const PublicKey& key) override;
  void onReady() override;
  void onStreamOpen(std::int64_t id) override;
  void onStreamData(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override;
  void onStreamAcked(std::int64_t id, std::uint64_t upTo) override;
  void onStreamAbort(std::int64_t id) override;
  void onStreamClosed(std::int64_t id) override;
  void onStreamCredit(std::int64_t id) override;
  void onStreamsCredit() override;
  void onNewCid(const std::string& cid) override;
  void onRetiredCid(const std::string& cid) override;

 private:
  void openWaiting();
  void queueSend(const std::shared_ptr<StreamCore>& s);
  void handleRequestBytes(const std::shared_ptr<StreamCore>& s, std::span<const std::uint8_t> data,
                          bool fin);
  // A round of probes to the peer's endpoints, each living for `hops`
  // routers (0: as long as the socket's datagrams do).
  void sendProbes(Timestamp now, int hops = 0);
  // The next round while the session waits for its first answer: the
  // opening one first, the full ones every kProbeEvery after its pause.
  void probeRound(Timestamp now);
  void noteIdle(Timestamp now);
  // What onReady asked for, run once the packet that completed the handshake
  // is read: ngtcp2 is not called from inside its own callbacks.
  void becameReady();
  Timestamp reprobeEvery() const;

  Engine& eng_;
  bool outgoing_;
  bool keyKnown_;
  PublicKey peer_{};
  State state_;
  std::unique_ptr<QuicConn> qc_;
  Path path_;
  std::string sourceHost_;  // incoming: the source address, for per-source bounds
  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams_;
  std::deque<std::shared_ptr<StreamCore>> waitingOpen_;
  std::deque<std::shared_ptr<StreamCore>> sendQ_;
  std::vector<std::string> cids_;
  bool retiring_ = false;
  ProbeLedger probes_;
  bool onRelay_ = false;
  int probeRounds_ = 0;
  Timestamp probeUntil_ = 0, nextProbe_ = 0;
  bool opened_ = false;            // the first round (the opening one) went out
  Timestamp fullProbes_ = 0;       // a retry round's full probes, after its opening ones
  Timestamp roundPunch_ = 0;       // when a retry round's punch request goes; 0: not asked
  std::optional<Path> directDue_;  // answered while the relay's handshake ran
  Timestamp idleSince_ = 0;        // when the last stream ended; 0 while streams run
  // The last flush stopped at its burst limit, not because QUIC had nothing
  // more to send now: the loop comes back at once, after reading what came.
  bool burstCut_ = false;
  bool touched_ = false;
  bool readyDue_ = false;
  bool addressProven_ = false;
  Timestamp startedAt_ = 0, readyAt_ = 0;
  Timestamp aliveBy_ = kNever;  // checkAlive: the peer answers by then
  Timestamp nextRttNote_ = 0;   // when the round trip goes to the peer's stats next
};

}  // namespace meshnet::quic
