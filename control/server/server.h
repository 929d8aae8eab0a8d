// The control server: accepts nodes on one listener, logs them in by
// challenge and signature, registers them by join key or holds them for
// approval, pushes peer lists on every change, keeps connections alive,
// passes punch requests on and relays session datagrams; its UDP port, on
// the listener's address and port number, answers the nodes' probes.
//
// It runs one event loop (epoll) on the calling thread; the store is used
// only through the worker threads of StoreWorkers, whose answers continue the
// connections' state machines on the loop. Every change to the network is
// committed to the store before any node hears of it. The metrics are the
// one thing other threads touch: the store workers record their calls in
// them, and the metrics listener (with --metrics) reads them on a thread of
// its own.
//
// Several servers may serve one network from one store: each holds a lease
// under a random id, writes its nodes' sessions to the store, and follows the
// store's change log to show every other server's nodes as they are.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "control/base/net.h"
#include "control/base/result.h"
#include "control/base/stream.h"
#include "control/identity/id_token_check.h"
#include "control/identity/issuer_keys.h"
#include "control/metrics/metrics.h"
#include "control/server/conn.h"
#include "control/server/login_budget.h"
#include "control/server/peer_directory.h"
#include "control/server/probe_guard.h"
#include "control/server/relay/relay_holder_calls.h"
#include "control/server/relay/relay_peers.h"
#include "control/server/source_limits.h"
#include "control/store/store.h"
#include "control/store_workers/store_workers.h"
#include "meshproto/metrics_http.h"

namespace control {

// What the store says of a node that proved its key.
struct AdmitAnswer {
  enum class Kind {
    Known,         // registered before: welcome
    Joined,        // registered now with its join key: welcome
    Pending,       // waits for approval already
    Unknown,       // neither: it waits for approval if its source may add one
    Expired,       // registered, but its key's life is over
    TokenJoined,   // registered now with its ID token: welcome
    TokenRefused,  // its ID token was refused: the refusal ends the join
    Replaced,      // the key was replaced by a newer key of its node
  };
  Kind kind = Kind::Unknown;
  NodeRecord record;
  std::int64_t keyExpires = 0;  // Known, Joined, TokenJoined, Expired: seconds since 1970; 0: never
  std::string issuer;                   // TokenJoined: the issuer's name
  std::optional<TokenRefusal> refusal;  // TokenRefused
};

struct ServerOptions {
  std::string listen;  // HOST:PORT; port 0 picks a free one
  std::string stateDir;
  std::string domain = "mesh.internal";
  std::string relayName;  // empty: the computer's host name
  std::string tlsCert;    // both empty: plain TCP
  std::string tlsKey;
  // HOST:PORT of the metrics listener (GET /metrics); empty: none.
  std::string metricsListen;
  meshproto::MetricsHttpLimits metricsLimits;
  std::chrono::milliseconds deadAfter{30000};  // silence that ends a connection
  // Loopback and unspecified endpoints are passed on only in a network of
  // loopback test nodes.
  bool allowLoopbackEndpoints = false;
  // A connection that has not logged in by then is closed.
  std::chrono::milliseconds loginTimeout{10000};
  // Connections that have not logged in, at most: of one source address (an
  // IPv4 address or an IPv6 /64), and of one IPv6 /56 and /48.
  std::size_t maxUnauthenticated = 64;
  std::size_t maxUnauthenticated56 = 256;
  std::size_t maxUnauthenticated48 = 1024;
  // Of all sources together: connections that named no node key the server
  // knows (a new one closes the oldest), and besides them those that named
  // one. 0: a quarter of the open-files limit each, at most 8192.
  std::size_t maxUnauthenticatedTotal = 0;
  std::size_t keyedReserve = 0;
  PendingLimits pending;
  // New pending nodes that one source address may add per minute.
  std::size_t pendingPerMinute = 10;
  // How long a removed node's addresses rest before another node gets them.
  std::chrono::seconds addressQuarantine{86'400};
  // How long an ephemeral node stays offline before it is removed.
  std::chrono::milliseconds ephemeralAfter{std::chrono::minutes(5)};
  // The life of a node key from its first login under this setting (or its
  // renewal with a join key); a key past it can't log in, and nodes rotate
  // theirs before. 0: keys never expire.
  std::chrono::seconds nodeKeyLife{std::chrono::days(180)};
  // The least time between two fetches of an issuer's key set for tokens
  // that name a key ID it lacks.
  std::chrono::milliseconds jwksRefetch{std::chrono::minutes(1)};
  // The least time between two endpoint updates of one node that reach the peers.
  std::chrono::milliseconds endpointInterval{2000};
  // Threads that make the store calls, each with its own Store.
  std::size_t storeWorkers = StoreWorkers::kDefaultThreads;
  // How often this server renews its lease (and ends the lapsed leases of
  // others), and how long a lease lasts: a server killed outright has its
  // nodes offline everywhere within about the two together.
  std::chrono::milliseconds leaseRenewEvery{2000};
  std::chrono::seconds leaseFor{7};
  // HOST:PORT where the other servers reach this one; empty: the listener's
  // address.
  std::string relayAddress;
  // The network is kept in PostgreSQL (--store), not in the state folder:
  // the short commands that the server's hints name take --store.
  bool storeInPostgres = false;
};

class ControlServer {
 public:
  // Opens the listener, the poke socket (DIR/control.sock; left out when
  // another server of the same folder holds it), the store workers (each
  // with a store from `opener`), takes a lease and loads the network.
  [[nodiscard]] static Result<std::unique_ptr<ControlServer>> make(ServerOptions options,
                                                                   const StoreOpener& opener);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // The bound metrics address, "HOST:PORT"; empty without a metrics listener.
  [[nodiscard]] std::string metricsAddress() const;
  // The bound listener address, "HOST:PORT".
  [[nodiscard]] std::string address() const;
  // Where the other servers reach this one (--relay-address, or its default).
  [[nodiscard]] const std::string& relayAddress() const { return options_.relayAddress; }
  // The random id this server holds its lease under.
  [[nodiscard]] const std::string& serverId() const { return serverId_; }
  // The pool that makes the store calls (for hooks on its calls).
  [[nodiscard]] StoreWorkers& storeWorkers() { return *workers_; }
  // Serves until `stopFd` becomes readable (a signalfd or an eventfd), then
  // closes every connection. Fails only when the loop itself cannot go on.
  [[nodiscard]] Result<void> run(int stopFd);

 private:
  explicit ControlServer(ServerOptions options);

  static constexpr std::uint64_t kListenerId = 1;  // epoll ids of the fixed descriptors
  static constexpr std::uint64_t kPokeId = 2;
  static constexpr std::uint64_t kUdpId = 4;
  static constexpr std::uint64_t kWorkersId = 5;
  static constexpr std::uint64_t kFeedId = 6;
  static constexpr std::uint64_t kUdpMappingId = 7;
  // The most connections not logged in of strangers, and besides them of
  // known nodes, when no setting and no descriptor limit says less.
  static constexpr std::size_t kMaxLoginBudget = 8192;
  // How long a refused connection may take to read its error line.
  static constexpr auto kRefuseLinger = std::chrono::seconds(5);
  // How often the store is asked whether another process changed it (when
  // its change feed cannot wake the server).
  static constexpr auto kPollEvery = std::chrono::seconds(1);
  // Changes read at once; more make a full reload.
  static constexpr std::size_t kMaxChanges = 10'000;
  // A failed session write or change read is tried again after this.
  static constexpr auto kStoreRetry = std::chrono::seconds(1);
  // A lost change feed is opened again after this, doubling up to the most.
  static constexpr auto kFeedRetryFirst = std::chrono::milliseconds(250);
  static constexpr auto kFeedRetryMost = std::chrono::seconds(8);
  // Change-log rows older than this are dropped (on the lease beat).
  static constexpr std::int64_t kChangeLogSeconds = 3600;
  // Changes that follow one another closely share one fan-out: after a
  // fan-out the next waits this long, so a burst (many nodes reconnecting at
  // once) does not cost a full round of peer lists per change.
  static constexpr auto kFanOutGap = std::chrono::milliseconds(50);
  // A queue longer than this that drains counts as a sign of life.
  static constexpr std::size_t kBacklogBytes = 4096;
  // What one connection may have queued besides its newest peer list; a
  // connection that goes over is closed.
  static constexpr std::size_t kMaxQueuedBytes = 256 * 1024;
  // A node key replaced this often within the window is in use on two
  // computers: newer logins are refused while the older one is online.
  static constexpr int kReplaceLimit = 3;
  static constexpr auto kReplaceWindow = std::chrono::seconds(60);
  // How often pending rows past their expiry are dropped.
  static constexpr auto kExpireEvery = std::chrono::seconds(60);

  // server.cpp: the loop and the connections' bytes.
  void acceptAll(int listenFd, bool poke);
  void handleEvent(Conn& c, std::uint32_t events);
  void readable(Conn& c);
  void processLines(Conn& c);
  void flush(Conn& c);
  // Queues what the node lacks of the peer list: the deltas since its last
  // list for a node of deltas that has one, else a full list (unless it has
  // the newest). The one place where peer-list messages are queued. True
  // when something was queued.
  bool queuePeerList(Conn& c);
  // A node of deltas missed one: a full list goes once its queue drains.
  void onPeersRequest(Conn& c);
  void updateInterest(Conn& c);
  void send(Conn& c, std::string line);
  void refuse(Conn& c, const std::string& message);
  void close(Conn& c);
  Conn* find(std::uint64_t id);

  // server_housekeeping.cpp.
  void tick();
  void fanOut();
  void handlePoke(Conn& c, std::string_view line);
  void expireLogins(Clock::time_point now);
  void applyHeldEndpoints(Clock::time_point now);
  void removeEphemeral(Clock::time_point now);
  void countExpiringKeys();
  // Takes an ephemeral node off the network (store, directory, connections).
  void dropEphemeral(const NodeRecord& record, const std::string& why);
  void logRefusedSources();

  // server_guard.cpp: bounds on what outside requests may take.
  [[nodiscard]] static SourceBounds sourceBounds(const ServerOptions& o);
  [[nodiscard]] static LoginBounds loginBounds(const ServerOptions& o);
  // Counts a new connection as not logged in; false when its source holds
  // its most already (the caller closes it). Closes the oldest stranger when
  // strangers fill their budget.
  [[nodiscard]] bool admitSource(Conn& c);
  // The connection named this node key at its hello: a known one takes it
  // to the reserve of known nodes.
  void namedKey(Conn& c, const std::string& nodeKey);
  void leaveUnauthenticated(Conn& c);
  void onEndpoints(Conn& c, std::vector<std::string> endpoints);
  // Logs the endpoints dropped from a logged-in node, once per node.
  void logRefusedEndpoints(Conn& c);
  void applyEndpoints(Conn& c);
  // The message a client gets for a failure: the refusal itself, or a
  // generic text for an internal error (which is logged).
  [[nodiscard]] std::string clientText(const Error& e);
  // Whether a new login of the key may replace its online connection; if
  // so, tells the replaced connection why.
  [[nodiscard]] bool replaceOnline(Conn& newer, const std::string& key);

  // server_login.cpp: login, registration, approval and removal.
  void handleLine(Conn& c, std::string_view line);
  void dispatch(Conn& c, ClientMsg& m);
  void onHello(Conn& c, HelloMsg hello);
  void onAuth(Conn& c, const AuthMsg& auth);
  void admit(Conn& c);
  void admitted(std::uint64_t connId, Result<AdmitAnswer> answer);
  void addPending(Conn& c);
  // keyExpires: the key's expiry as the store has it (0: never); none: the
  // key starts a life now (an approval), which is written to the store.
  void welcome(Conn& c, const NodeRecord& record, std::optional<std::int64_t> keyExpires);
  void holdPending(Conn& c, const NodeRecord& record);
  void cutOff(const std::string& nodeKey);
  // The node said it stops: offline at once, an ephemeral one off the network.
  void onLeave(Conn& c);
  // server_rotate.cpp: the node moves its record to a new key.
  void onRotate(Conn& c, const RotateMsg& m);
  void rotated(std::uint64_t connId, const std::string& oldKey, Result<NodeRecord> moved,
               std::int64_t keyExpires);
  // Moves what this server keeps by node key (directory, connections,
  // expiries) from oldKey to record.nodeKey.
  void moveKey(const std::string& oldKey, const NodeRecord& record);
  // The connection of this id when it is alive, not refused and in `role`.
  [[nodiscard]] Conn* waiting(std::uint64_t id, Role role);

  // server_sessions.cpp: sessions and leases in the store.
  // Queues this node's session (online with its endpoints as the directory
  // shows them, or offline) for the next applySessions.
  void queueSession(const std::string& nodeKey, bool online);
  void writeSessions();
  void leaseBeat(Clock::time_point now);
  void stopInStore();

  // server_changes.cpp: what other writers of the store changed.
  void openFeed(Clock::time_point now);
  void feedReadable();
  void readChanges();
  struct Snapshot;
  struct ChangeRead;
  [[nodiscard]] static Result<Snapshot> readSnapshot(Store& store);
  // Puts the store's policy in force when it is not already.
  void applyPolicy(const StoredPolicy& stored);
  // A node of deltas under a policy: what the last round changed for it,
  // queued now; false when it gets a full list instead.
  bool queueAccessDeltas(Conn& c);
  void onRulesApplied(Conn& c, std::uint64_t version);
  [[nodiscard]] Result<void> loadInitial();
  [[nodiscard]] Result<void> watchFeed(std::unique_ptr<ChangeFeed> feed);
  // Whether the feed wakes the server (else it polls the store).
  [[nodiscard]] bool feedPushes() const;
  void applySnapshot(const Snapshot& s, std::uint64_t sessionsDone, std::uint64_t read);
  // Applies one node's state as read after `sessionsDone` session batches
  // were committed.
  // offlineAt: when the store says the node went offline (seconds since
  // 1970; 0: not known, taken as now).
  void applyState(const NodeState& state, std::uint64_t sessionsDone, std::int64_t offlineAt = 0);
  void applyRemoved(const std::string& nodeKey);

  // server_metrics.cpp: store calls timed, and the metrics listener.
  // Every job the workers start from then on is timed (once each).
  void timeStoreCalls();
  [[nodiscard]] Result<void> startMetrics();

  // server_probe.cpp: the UDP port's probes.
  // The mapping port (the listener's port plus one) answers probes alike,
  // but what it sees is not the node's endpoint: it only tells the node
  // whether its NAT gave the second destination the same public port.
  void readProbes(int fd, bool mappingPort);
  void answerProbe(int fd, bool mappingPort, std::span<const std::uint8_t> datagram,
                   const sockaddr_storage& from, socklen_t fromLen);

  // server_punch.cpp: punch requests passed on to the peer.
  static constexpr std::size_t kPunchesPerSecond = 4;  // and as many at once
  void onPunchRequest(Conn& c, const PunchRequestMsg& m);

  // server_relay_link.cpp: the datagram relay.
  static constexpr std::size_t kMaxRelayPairs = 64;           // distinct peers per node
  static constexpr std::size_t kRelayQueueCap = 1024 * 1024;  // bytes queued per node
  void onRelayHello(Conn& c, const RelayHelloMsg& m);
  void onRelayAuth(Conn& c, const RelayAuthMsg& m);
  void relayFrames(Conn& c, const char* data, std::size_t n);
  void relayLinkClosed(Conn& c);
  void expireRelayPairs(Clock::time_point now);

  // server_relay_peer.cpp: relay frames for nodes whose relay connection
  // another server of the network holds, over one link to each such server.
  static constexpr auto kPeerLinkIdle = std::chrono::seconds(60);    // unused links close
  static constexpr std::size_t kPeerLinkQueueCap = 4 * 1024 * 1024;  // bytes queued per link
  // One frame for another server: its parts, or the link frame whole.
  struct PeerFrame {
    const meshproto::PublicKey* to = nullptr;
    const meshproto::PublicKey* from = nullptr;
    std::span<const std::uint8_t> datagram;
    std::string* whole = nullptr;  // a frame that waited
    [[nodiscard]] std::size_t size() const;
    void appendTo(std::string& out) const;
  };
  // The frames for other servers of one read: written with one piece and
  // one flush per link; the store asked once per destination at the end.
  struct PeerOut {
    std::vector<std::pair<Conn*, std::string>> batches;
    std::vector<std::string> asks;
  };
  void startRelayPeers();
  void onServerHello(Conn& c, const ServerHelloMsg& m);
  void onServerAuth(Conn& c, const ServerAuthMsg& m);
  void onServerLinkReply(Conn& c, std::string_view line);
  // For a dialled link still connecting: false while it is (or when it failed).
  [[nodiscard]] bool finishDial(Conn& c, std::uint32_t events);
  void dialPeer(const ServerInfo& server);
  void peerLinkUp(Conn& c);
  void peerLinkFrames(Conn& c, const char* data, std::size_t n);
  void toPeer(PeerOut& out, const std::string& to, const PeerFrame& frame, Clock::time_point now);
  void sendToPeers(PeerOut& out);
  void peerAnswered(const std::string& to, Result<std::optional<ServerInfo>> holder);
  void peerLinkClosed(Conn& c);
  void tickRelayPeers(Clock::time_point now);
  // Writes again that this server holds the node's relay connection, if it
  // does (its lease lapsed and another server ended its records).
  void relayHeldAgain(const std::string& nodeKey);
  [[nodiscard]] bool relayPeersOn() const { return !clusterSecret_.empty(); }

  Metrics metrics_;  // before the workers, so that it outlives what records into it and reads it
  ServerOptions options_;
  std::string serverId_;
  std::unique_ptr<StoreWorkers> workers_;
  // Issuers' key sets, used by the store workers' admit jobs.
  std::shared_ptr<IssuerKeys> issuerKeys_;
  SslCtxPtr tls_;
  Fd epoll_;
  Fd listener_;
  Fd poke_;
  Fd udp_;         // probes, on the listener's address and port
  Fd udpMapping_;  // probes, on the port after it; invalid when it was taken
  ProbeGuard probeGuard_;
  SourceRates punchRates_{kPunchesPerSecond, std::chrono::seconds(1)};  // by requester's node key
  std::string pokePath_;
  PeerDirectory directory_;
  std::uint64_t nextId_ = 16;  // ids below are the fixed descriptors
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Conn>> graveyard_;
  std::unordered_map<std::string, std::uint64_t> onlineConns_;   // node key -> control conn
  std::unordered_map<std::string, std::uint64_t> pendingConns_;  // node key -> pending conn
  std::unordered_map<std::string, std::uint64_t> relayLinks_;    // node key -> relay conn
  SourceCounts unauthenticated_;     // connections not logged in, by source
  LoginBudget loginBudget_;          // connections not logged in, in all
  SourceRates pendingRates_;         // new pending nodes, by source
  std::size_t refusedSources_ = 0;   // connections refused over the source cap since the last log
  std::size_t closedStrangers_ = 0;  // strangers closed for newer ones since the last log
  struct Replacements {
    std::vector<Clock::time_point> times;  // within the window
    bool conflictLogged = false;
  };
  std::unordered_map<std::string, Replacements> replacements_;       // by node key
  std::unordered_map<std::string, Clock::time_point> offlineSince_;  // ephemeral nodes, by key
  std::unordered_map<std::string, std::int64_t> keyExpiries_;        // by node key, as last read
  // Node keys replaced by a rotation seen here: the newer key of the node,
  // for relay frames of sessions that still run under the old one.
  std::unordered_map<std::string, std::string> rotatedKeys_;
  std::size_t keysExpiringSoon_ = 0;                        // ... within 7 days, at the last tick
  std::unordered_set<std::string> refusedEndpointsLogged_;  // node keys told of in the log
  Clock::time_point lastExpire_{};
  bool peersDirty_ = false;
  Clock::time_point lastFanOut_{};
  bool acceptPaused_ = false;  // out of descriptors: listeners rest until the next tick
  Clock::time_point lastPoll_;

  // Sessions: the newest update of each node not yet written, one
  // applySessions at a time; batches are numbered from 1 in order.
  std::map<std::string, bool> sessionQueue_;  // node key -> online
  bool sessionsWriting_ = false;
  std::uint64_t sessionBatches_ = 0;      // given to the store
  std::uint64_t sessionBatchesDone_ = 0;  // committed (or failed)
  std::uint64_t snapshotReads_ = 0;       // whole-store reads started
  Clock::time_point lastLease_{};
  bool leaseBusy_ = false;
  bool expiring_ = false;                // an expirePending in flight
  Clock::time_point sessionsRetryAt_{};  // after a failed write
  Clock::time_point changesRetryAt_{};   // after a failed read

  // Changes: the newest change applied, one read at a time.
  std::unique_ptr<ChangeFeed> feed_;
  bool feedOpening_ = false;
  Clock::time_point feedRetryAt_{};
  std::chrono::milliseconds feedRetry_ = kFeedRetryFirst;
  std::int64_t lastSeq_ = 0;
  bool changesReading_ = false;
  bool changesWanted_ = false;
  bool reloadWanted_ = false;
  std::vector<char> readBuf_;
  // Nodes here whose last rules-applied names the policy in force.
  std::size_t rulesApplied_ = 0;
  // The relay between servers; off (no secret) when the store has none.
  std::string clusterSecret_;
  SslCtxPtr linkTls_;  // for dialled links, when the listener serves TLS
  std::unique_ptr<RelayHolderCalls> holderCalls_;
  RelayPeers relayPeers_;
  std::unique_ptr<meshproto::MetricsHttp> metricsHttp_;
};

}  // namespace control
