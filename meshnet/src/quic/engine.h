// One of the node's QUIC engines: its UDP sockets, one event loop thread
// that drives its peer sessions and their streams, and the tables that route
// datagrams to sessions (by connection ID) and streams to sessions (by peer
// key). A node runs one engine per loop (engine_set.h); the engines share
// the UDP port, and each owns the sessions of the peers its loop serves.
//
// Thread safety: open, setPeers and stop may be called from any thread; they
// hand their work to the loop through the inbox. Everything else runs on the
// loop thread. Nothing that arrives from the network starts a thread: every
// resource an outside party can take is bounded (sessions handshaking per
// source and in all, streams per session through QUIC's stream limit,
// buffered bytes through flow control), and a request past a bound is
// dropped or refused on its own.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "identity.h"
#include "inbox.h"
#include "peer_stats.h"
#include "probe_guard.h"
#include "probes.h"
#include "quic_conn.h"
#include "rawpk_tls.h"
#include "stream_core.h"
#include "udp_socket.h"

namespace meshnet::quic {

class Session;

// One round trip to a peer: a signed probe on the path that its session uses
// (or on the relay), answered by the peer's own signed reply.
struct PingResult {
  bool answered = false;
  bool relay = false;  // the path was the relay's
  std::string via;     // "IP:PORT" of a direct path, or the relay's name
  double ms = 0;
};

// What the control server's two UDP ports saw of this node.
struct ServerCheck {
  bool asked = false;             // the server's UDP port is known
  bool answered = false;          // its first port answered
  double ms = 0;                  // round trip to it
  std::string seen;               // this node's public endpoint as the first port saw it
  std::string seenByMappingPort;  // as the port after it saw it; empty without an answer
};

// Something on the loop that waits on a descriptor of its own (a bridged
// socket, a doorway's listener or client): onEvents runs on the loop with
// epoll's event bits.
class FdHandler {
 public:
  virtual ~FdHandler() = default;
  virtual void onEvents(std::uint32_t events) = 0;
};

// A peer as the engine knows it: its key, where it takes datagrams, and the
// node's record of its path.
struct PeerPaths {
  PublicKey key{};
  std::string id;  // the node's id: a new key of the same id is the same node
  std::vector<net::SockAddr> endpoints;
  std::shared_ptr<PeerStats> stats;
  bool online = true;  // as the control server lists it
};
// Shared with the node, which makes one when a peer's record changes.
using PeerPathsPtr = std::shared_ptr<const PeerPaths>;

// Which loop serves a peer's sessions, of `loops`; and the byte that a
// node's first Initial to a peer starts its connection ID with, so that the
// peer's kernel steers it to the loop of the peer's that serves this node.
inline std::uint8_t loopTagOf(const PublicKey& key) {
  return key[0];
}
inline std::size_t loopOf(const PublicKey& key, std::size_t loops) {
  return loopTagOf(key) % loops;
}

struct EngineConfig {
  Identity identity;
  std::shared_ptr<RawKeyCredentials> creds;
  int udpPort = 0;
  std::chrono::milliseconds directTimeout{1500};
  // How often a session on the relay probes the direct paths again.
  std::chrono::milliseconds directRetry{30000};
  std::function<void(const std::string&)> log;
  // A stream a peer opened, with its request line; on the loop thread. The
  // handler answers on the stream (and closes it when it refuses).
  std::function<void(const PublicKey& from, const std::string& request,
                     std::shared_ptr<StreamCore> stream)>
      onIncoming;
  // Asks the control server to have the peer probe towards this node (hole
  // punching); never blocks. May be empty.
  std::function<void(const PublicKey& peer)> requestPunch;
  // Sends a datagram to the peer through the relay; false when dropped. Empty
  // when there is no relay.
  std::function<bool(const PublicKey& peer, std::span<const std::uint8_t>)> relaySend;
  // The relay's name for the status ("relay NAME").
  std::function<std::string()> relayName;
  // Whether the relay connection is signed in now (a new session starts on
  // it only then); empty: whenever there is a relay.
  std::function<bool()> relayConnected;
};

class Engine {
 public:
  // Opens the sockets (IPv4, and IPv6 when the system has it, on one port)
  // and starts the loop: a node's only engine.
  static meshproto::Result<std::unique_ptr<Engine>> start(EngineConfig cfg);
  // Engine `index` of `loops` that share `port` (0 picks one: the first
  // engine's): the sockets open, the loop not yet started (launch).
  static meshproto::Result<std::unique_ptr<Engine>> open(EngineConfig cfg, std::size_t index,
                                                         std::size_t loops, int port, bool v6);
  // The engines of the node, this one among them (before launch); a datagram
  // or probe for a session of another's is handed to it.
  void joinSet(std::vector<Engine*> all) { set_ = std::move(all); }
  void launch();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  int port() const { return port_; }
  bool hasIPv6() const { return v6_.has_value(); }
  std::vector<UdpSocket*> sockets() {
    std::vector<UdpSocket*> out{&*v4_};
    if (v6_) out.push_back(&*v6_);
    return out;
  }

  // A new stream to peer; it goes out once a session carries it, and fails
  // (reads and writes give the reason) when none can be made.
  std::shared_ptr<StreamCore> open(const PublicKey& peer);
  // The current peer list (this node's own key is always allowed). Sessions
  // of peers not in it end at once, with every stream; but a peer whose key
  // rotated (the same id with a new key) keeps its running sessions under
  // the old key while they last, and new sessions go to the new key.
  void setPeers(std::vector<PeerPathsPtr> peers);
  // This node's key rotated: new sessions, probes and relay frames go out
  // under it; running sessions keep theirs.
  void setIdentity(Identity identity, std::shared_ptr<RawKeyCredentials> creds);
  // Ends every session and stream and stops the loop. Idempotent.
  void stop();
  // A datagram of the peer's that came through the relay (any thread; on
  // the loop's own thread it is handled at once).
  void receiveRelayed(const PublicKey& from, std::span<const std::uint8_t> datagram);
  // Serves another file descriptor on the loop (the relay connection's
  // socket): `readable` runs on the loop's thread whenever fd is readable,
  // until unwatch(fd); true back from it asks for another turn soon (it
  // stopped at a budget). Any thread; the loop drops `readable`, and what it
  // holds, on its own thread.
  void watch(int fd, std::function<bool()> readable);
  void unwatch(int fd);
  // The peer asked (through the control server) for a direct path: probes
  // go to these endpoints of it, which opens this side's NAT towards them.
  void punch(const PublicKey& peer, std::vector<net::SockAddr> endpoints);
  // Where the control server's UDP port is, once the node is registered
  // there (again after each reconnect): the engine probes it (see
  // ServerProbeSchedule), which tells the server this node's public endpoint
  // and keeps the NAT's mapping open.
  void setServerUdp(net::SockAddr server);
  // A round trip to peer over its session's path (a session is made as a
  // dial makes one), or over the relay; `done` runs on the loop thread once
  // the reply came or `wait` passed, with a failure when the peer is not
  // listed.
  void ping(const PublicKey& peer, bool overRelay, std::chrono::milliseconds wait,
            std::function<void(meshproto::Result<PingResult>)> done);
  // Probes both UDP ports of the control server at once; `done` runs on the
  // loop thread when both answered or `wait` passed.
  void checkServer(std::chrono::milliseconds wait, std::function<void(ServerCheck)> done);

  // For sessions, on the loop thread.
  const EngineConfig& config() const { return cfg_; }
  const Identity& identity() const { return cfg_.identity; }
  const ResetKey& resetKey() const { return resetKey_; }
  // The first byte of the connection IDs this engine issues.
  std::uint8_t cidTag() const { return static_cast<std::uint8_t>(index_); }
  bool allowedPeer(const PublicKey& key) const;
  const PeerPaths* peerPaths(const PublicKey& key) const;
  // With hops > 0 the datagram lives for that many routers (see
  // kOpeningHops); the relay carries it as any other.
  void sendDatagram(const Path& path, std::span<const std::uint8_t> data, int hops = 0);
  void sendBatch(std::span<const UdpSocket::Datagram> batch);
  const net::SockAddr& localFor(const net::SockAddr& remote) const;
  // The path of the relay to a peer: a placeholder remote address per peer
  // (in the discard-only prefix 100::/64), so that a move from the relay to a
  // direct path is an ordinary QUIC migration.
  Path relayPath(const PublicKey& peer) const;
  bool isRelayAddr(const net::SockAddr& a) const;
  bool relayAvailable() const { return static_cast<bool>(cfg_.relaySend); }
  void addCid(const std::string& cid, Session* s);
  void removeCid(const std::string& cid);
  void sessionReady(Session& s);
  void sessionPathChosen(Session& s);
  // Whether a session to peer had a direct path before: a new session then
  // probes first; otherwise it starts on the relay at once and moves over
  // when a probe is answered.
  bool directProven(const PublicKey& peer) const { return direct_.contains(peer); }
  void forgetDirect(const PublicKey& peer) { direct_.erase(peer); }
  // The peer's counters: one more round of probing its direct paths, and
  // the session's round trip (nanoseconds).
  void notePunchAttempt(const PublicKey& peer);
  // Asks the control server for a punch to peer, at once or as soon as
  // the pacing lets it (see PunchPacer): when the request goes. A punch's
  // probes wait until then.
  Timestamp askPunch(const PublicKey& peer);
  void noteRtt(const PublicKey& peer, Timestamp rtt);
  // A stream to peer, on the session there is or a new one.
  void openOnLoop(const PublicKey& peer, std::shared_ptr<StreamCore> s);
  void log(const std::string& line) const;

  // The loop's own descriptors and timers (loop thread only). addFd takes
  // the handler, which stays until removeFd (it may remove itself from
  // onEvents: it is destroyed once the current event is done); the events
  // are edge-triggered.
  meshproto::Result<> addFd(int fd, std::uint32_t events, std::unique_ptr<FdHandler> h);
  void removeFd(int fd);
  // Takes the handler out of the loop's set (and fd out of its epoll)
  // without destroying it; null when fd has none. Not from the handler's
  // own onEvents.
  std::unique_ptr<FdHandler> releaseFd(int fd);
  std::size_t handlers() const { return handlers_.size(); }
  FdHandler* handlerAt(int fd) const {
    auto it = handlers_.find(fd);
    return it == handlers_.end() ? nullptr : it->second.get();
  }
  using TimerId = std::uint64_t;
  TimerId addTimer(Timestamp at, std::function<void()> fn);
  void cancelTimer(TimerId id);
  // Runs fn on the loop after what it is doing now (any thread).
  void later(std::function<void()> fn) { inbox_->post(std::move(fn)); }
  bool onLoopThread() const { return std::this_thread::get_id() == loop_.get_id(); }
  // A scratch buffer for reads on the loop.
  std::span<std::byte> scratch() { return scratch_; }

  std::uint8_t* txBuffer() { return txBuf_.data(); }
  std::size_t txBufferSize() const { return txBuf_.size(); }
  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }

 private:
  Engine() = default;
  void run();
  // The engine of the set that owns a connection ID, and the one that
  // serves a peer (this one when alone).
  Engine& ownerOfCid(const std::string& cid);
  Engine& ownerOfPeer(const PublicKey& key);
  // Hands a datagram to another engine of the set, which takes it as its
  // own sockets' (or the relay's).
  void handTo(Engine& owner, const net::SockAddr& local, const net::SockAddr& from,
              std::span<const std::uint8_t> data);
  // Whether a stateless reset from `from` ends one of this engine's
  // sessions (it is ended then).
  bool endedByReset(const net::SockAddr& from, std::span<const std::uint8_t> data);
  // `handed`: another engine of the set handed it over; it goes no further.
  void onDatagram(const net::SockAddr& local, const net::SockAddr& from,
                  std::span<const std::uint8_t> data, bool handed = false);
  // True when the datagram was a probe (handled here, handed on, or dropped).
  bool onProbe(const net::SockAddr& from, std::span<const std::uint8_t> data, bool handed);
  void onPeerProbe(const net::SockAddr& from, const meshproto::PeerProbe& p);
  void onPeerProbeReply(const net::SockAddr& from, const meshproto::PeerProbe& p);
  void onNewConnection(const net::SockAddr& local, const net::SockAddr& from,
                       std::span<const std::uint8_t> data);
  // A short-header datagram that no connection ID routed: a peer's
  // Stateless Reset for a session of this node's, or a packet for a session
  // this node lost, which it answers with one.
  void onStray(const net::SockAddr& local, const net::SockAddr& from,
               std::span<const std::uint8_t> data, const std::string& dcid);
  void punchOnLoop(const PublicKey& peer, const std::vector<net::SockAddr>& endpoints);
  // One round of a punch's probes to these endpoints of the peer (see
  // kOpeningHops for hops).
  void probeForPunch(const PublicKey& peer, const std::vector<net::SockAddr>& endpoints, int hops);
  void probeServer(Timestamp now);
  // engine_checks.cpp: pings and server checks.
  void pingOnLoop(const PublicKey& peer, bool overRelay, Timestamp wait,
                  std::function<void(meshproto::Result<PingResult>)> done);
  // Sends the pings whose session found its path, ends those past their
  // time; the earliest deadline left.
  Timestamp servePings(Timestamp now);
  bool onPingReply(const net::SockAddr& from, const meshproto::PeerProbe& p);
  bool onServerCheckReply(const meshproto::ServerProbeReply& r);
  const PublicKey* relayPeer(const net::SockAddr& placeholder) const;
  void applyPeers(std::vector<PeerPathsPtr> peers);
  // Puts back the entries of `before` whose node is in the list under a new
  // key and that still carry a running session.
  void keepRotatedPeers(const std::vector<PeerPathsPtr>& before);
  // The peer's entry in peers_, or nullptr.
  PeerPathsPtr* findPeer(const PublicKey& key);
  const PeerPathsPtr* findPeer(const PublicKey& key) const;
  bool listed(const PublicKey& key) const { return findPeer(key) != nullptr; }
  // Puts an entry in its place among peers_ (or in place of the key's).
  void placePeer(PeerPathsPtr p);
  void serveWatched(std::uint64_t tag);
  void reap();
  Session* sessionFor(const PublicKey& peer);

  EngineConfig cfg_;
  std::size_t index_ = 0;
  std::vector<Engine*> set_;  // fixed before the loops start
  std::optional<UdpSocket> v4_, v6_;
  int port_ = 0;
  net::Fd epoll_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::thread loop_;
  std::mutex stopMu_;
  bool stopped_ = false;
  bool quit_ = false;  // loop only
  // watch()ed descriptors by their epoll tag (loop only); tags below
  // kFirstWatchTag are the inbox's and the sockets'.
  static constexpr std::uint64_t kFirstWatchTag = 16;
  struct Watched {
    int fd;
    std::function<bool()> readable;
  };
  std::map<std::uint64_t, Watched> watched_;
  std::uint64_t nextWatchTag_ = kFirstWatchTag;
  // Handlers by descriptor; their epoll tag is kHandlerTag | fd.
  static constexpr std::uint64_t kHandlerTag = 1ull << 40;
  std::unordered_map<int, std::unique_ptr<FdHandler>> handlers_;
  std::vector<std::unique_ptr<FdHandler>> removed_;  // destroyed after the event
  std::map<std::pair<Timestamp, TimerId>, std::function<void()>> timers_;
  std::unordered_map<TimerId, Timestamp> timerAt_;
  TimerId nextTimer_ = 1;
  std::vector<std::byte> scratch_ = std::vector<std::byte>(256u << 10);
  void drainInbox();
  void runTimers(Timestamp now);

  // Loop-only tables.
  std::list<std::unique_ptr<Session>> sessions_;
  std::unordered_map<std::string, Session*> byCid_;
  std::map<PublicKey, Session*> byKey_;
  std::vector<PeerPathsPtr> peers_;  // in the order of the keys
  // Credentials of keys this node had: running sessions' TLS still uses them.
  std::vector<std::shared_ptr<RawKeyCredentials>> formerCreds_;
  std::vector<std::uint8_t> txBuf_;
  AddressCheck addressCheck_;
  ResetKey resetKey_{};
  Timestamp resetsSince_ = 0;  // the window of the resets sent
  std::size_t resetsSent_ = 0;
  std::optional<net::SockAddr> serverUdp_;
  meshproto::Nonce serverNonce_{};
  ServerProbeSchedule serverProbes_;
  ProbeGuard probeGuard_;
  PunchPacer punchPacer_;
  std::string observed_;        // this node's endpoint as the control server saw it
  std::set<PublicKey> direct_;  // peers that a session reached directly before
  struct PendingPing {
    PublicKey peer{};
    bool overRelay = false;
    bool sent = false;
    meshproto::Nonce nonce{};
    Path path;
    Timestamp sentAt = 0, deadline = 0;
    std::function<void(meshproto::Result<PingResult>)> done;
  };
  std::list<PendingPing> pings_;
  struct PendingCheck {
    meshproto::Nonce nonce{}, mappingNonce{};
    Timestamp sentAt = 0, deadline = 0;
    ServerCheck result;
    bool mappingAsked = false;
    std::function<void(ServerCheck)> done;
  };
  std::list<PendingCheck> checks_;
};

}  // namespace meshnet::quic
