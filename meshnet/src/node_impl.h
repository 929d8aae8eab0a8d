// The inside of a Node: its identity, the control client, the peer table,
// the QUIC engine that carries its peer sessions, and the mesh listeners.
// One lock (mu) guards the tables; no I/O happens under it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "access_state.h"
#include "control_client.h"
#include "identity.h"
#include "mesh_listener.h"
#include "meshnet/node.h"
#include "net.h"
#include "peer_stats.h"
#include "quic/engine_set.h"
#include "relay_link.h"
#include "server_pin.h"
#include "tls.h"
#include "wire.h"

namespace meshnet {

std::string dialError(const std::string& address, const std::string& why);

// A peer on the list. The entry of a record that did not change is kept as
// it is from one list to the next: the work for a peer (its access, its
// addresses in byAddr, the engine's view of it) is done once per change of
// its record or of the access rules, not once per list.
struct PeerEntry {
  PublicKey key{};  // the record's key, kept apart so that a moved entry still sorts
  PeerRecord record;
  std::shared_ptr<PeerStats> stats;
  PeerAccess access;           // hidden (not visible): out of the status, the engine and byAddr
  std::uint64_t accessAt = 0;  // the access epoch that access was worked out in (0: not yet)
  bool indexed = false;        // its addresses are in byAddr
  quic::PeerPathsPtr paths;    // the engine's view, made with the record

  const wire::NodeInfo& info() const { return *record; }
};

// A stream this node dialled or accepted, to end when the rules no longer
// allow it.
struct OpenStream {
  PublicKey peer{};
  int port = 0;  // the port it was opened to (of the peer when outgoing)
  bool incoming = false;
  std::weak_ptr<quic::StreamCore> core;
};

struct Node::Impl final : ControlEvents {
  explicit Impl(Config c);
  ~Impl() override;

  meshproto::Result<Status> up(const Limit& limit);
  meshproto::Result<ListenerPtr> listen(const std::string& network, const std::string& address);
  meshproto::Result<ConnPtr> dial(const Limit& limit, const std::string& network,
                                  const std::string& address);
  meshproto::Result<Status> status(const Limit& limit);
  void close();
  // node_checks.cpp
  meshproto::Result<PingReply> ping(const Limit& limit, const std::string& meshAddr);
  meshproto::Result<NetCheck> netcheck(const Limit& limit);
  // The engine's round trip to key, waited for within the limit.
  meshproto::Result<PingReply> pingKey(const Limit& limit, const PublicKey& key, bool overRelay);
  // The peer's own word on its NAT's mapping (a stream that asks it);
  // "unknown" when it cannot say.
  std::string askMapping(const Limit& limit, const PublicKey& key);
  // Learns this computer's mapping from the server's two ports (kept in
  // natMapping); on the engine's loop, never blocks.
  void learnMapping();

  // Where a dial goes: the peer, the stream's addresses and its request.
  struct DialRoute {
    PublicKey key{};
    std::shared_ptr<PeerStats> stats;
    quic::Engine* eng = nullptr;
    std::string local, remote, request;
    bool toPeer = false;  // a peer's, not this node's own: the access rules apply
    int port = 0;
  };
  meshproto::Result<DialRoute> route(const std::string& network, const std::string& address);
  // node_loop.cpp
  void bridge(int fd, ConnPtr stream, BridgeOptions options);
  // `onStreamsLoop`: done runs on the stream's loop, even when another loop
  // dialled (a doorway's client goes there).
  void dialOnLoop(std::chrono::steady_clock::time_point deadline, const std::string& address,
                  DialDone done, bool onStreamsLoop = false);
  meshproto::Result<ListenerPtr> listenOnLoop(const std::string& network,
                                              const std::string& address,
                                              std::function<void(ConnPtr)> onStream);
  meshproto::Result<> serveDoor(int listenFd, DoorSettings settings);
  // The engine while the node runs (null before up and after close).
  quic::EngineSet* runningEngine();

  // ControlEvents
  void onWelcome(const wire::NodeInfo& self, const std::string& domain,
                 const std::string& relayName) override;
  void onPeers(const PeerList& peers) override;
  std::uint64_t onAccess(const AccessUpdate& update, bool peersFollow) override;
  void onPending(const std::string& id, const std::string& message) override;
  void onPunch(const PublicKey& peer, std::vector<std::string> endpoints) override;
  void onOnline(bool online) override;
  void onServerAddress(const net::SockAddr& addr) override;
  void onRemoved(const std::string& message) override;
  std::vector<std::string> endpoints() override;
  meshproto::Result<Identity> newPendingKey() override;
  void keyRotated(const Identity& key) override;
  void log(const std::string& line) override;
  void notice(const std::string& line) override;

  // node_accept.cpp: a stream a peer opened (on the engine's loop thread).
  // The peer that a session's key names (its current key, or one from
  // before it rotated), or nullptr.
  const PeerEntry* peerOfKeyLocked(const PublicKey& key) const;
  void onIncoming(const PublicKey& from, const std::string& request,
                  std::shared_ptr<quic::StreamCore> stream);

  // node_access.cpp: works out the access of the peers whose record is new
  // since the last time, or of every peer after a change of the rules or of
  // this node's tags (accessEpoch); hands the engine the visible peers when
  // that changed or peersLeft (entries left the list), and collects the
  // open streams that are no longer allowed, to end (endStreams) once mu is
  // released.
  void applyAccessLocked(std::vector<std::shared_ptr<quic::StreamCore>>& toEnd, bool peersLeft);
  static void endStreams(const std::vector<std::shared_ptr<quic::StreamCore>>& streams);
  // Keeps the stream to end when the rules no longer allow it; false (not
  // kept) when they already don't.
  // The rules in force let this node open streams to the peer's port (a
  // peer no longer listed: yes, its session ends anyway).
  bool allowsOutNow(const PublicKey& peer, int port) const;
  [[nodiscard]] bool trackStreamLocked(const PublicKey& peer, int port, bool incoming,
                                       const std::shared_ptr<quic::StreamCore>& core);

  // Asks the control server to have the peer punch (from the engine's loop).
  void requestPunch(const PublicKey& peer);
  // The engine's view of the peer table; under mu.
  std::vector<quic::PeerPathsPtr> peerPathsLocked() const;
  // The entry of a key (peers is in the order of the keys), or nullptr.
  PeerEntry* findPeerLocked(const PublicKey& key);
  const PeerEntry* findPeerLocked(const PublicKey& key) const;
  // The entry's mesh addresses in or out of byAddr.
  void indexLocked(PeerEntry& e);
  void unindexLocked(PeerEntry& e);
  meshproto::Result<> holdStateLock();
  void saveLearned();
  void loadLearned();
  Status statusLocked() const;

  Config cfg;
  std::mutex upMu;    // one up() at a time
  net::Fd stateLock;  // held from the first up() until close()
  mutable std::mutex mu;
  std::string state = "NoState";
  bool closed = false;
  std::atomic<bool> closing{false};  // set with closed; read without mu by the log sinks
  std::optional<Identity> id;
  CtxPtr controlCtx;
  std::unique_ptr<ControlClient> control;
  std::unique_ptr<quic::EngineSet> engine;
  std::unique_ptr<RelayLink> relayLink;    // carries session datagrams without a direct path
  std::optional<net::SockAddr> serverUdp;  // the control server's UDP port
  std::optional<ServerPin> newPin;         // from the join key; saved after the first join
  wire::NodeInfo self;
  bool hasSelf = false;
  std::vector<std::string> selfEndpoints;  // as last reported to the control server
  bool online = false;
  std::string domain, relayName;
  std::vector<PeerEntry> peers;                       // in the order of the keys
  std::unordered_map<std::string, PublicKey> byAddr;  // mesh address -> key (visible peers)
  AccessState access;
  // Counts the changes of the rules and of this node's tags: an entry whose
  // accessAt is older has its access worked out again.
  std::uint64_t accessEpoch = 1;
  RefusalLog refusals;
  std::vector<OpenStream> openStreams;
  std::size_t openStreamsPruneAt = 64;
  // Keys that peers had before they rotated, by key: their node's id. The
  // sessions that run under such a key go on (quic::Engine::setPeers).
  std::map<PublicKey, std::string> formerKeys;
  std::shared_ptr<PeerStats> selfStats = std::make_shared<PeerStats>();
  std::string natMapping = "unknown";  // "same", "varies" or "unknown", from learnMapping
  // Refused incoming streams (node_accept.cpp), read by the metrics.
  std::atomic<std::uint64_t> refusedMalformed{0}, refusedUnknownPeer{0}, refusedNoListener{0},
      refusedBacklog{0};

  std::shared_ptr<ListenerTable> listeners = std::make_shared<ListenerTable>();
  int udpPort = 0;
  bool udpV6 = false;
  std::stop_source stopAll;
  std::atomic<std::uint32_t> nextSrcPort;
};

}  // namespace meshnet
