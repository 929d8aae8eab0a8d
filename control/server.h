// The control server: accepts nodes on one listener, logs them in by
// challenge and signature, registers them by join key or holds them for
// approval, pushes peer lists on every change, keeps connections alive,
// passes punch requests on and relays session datagrams; its UDP port, on
// the listener's address and port number, answers the nodes' probes.
//
// It runs one event loop (epoll) on the calling thread; nothing in it is
// shared with other threads but its metrics, which the metrics listener
// (with --metrics) reads on a thread of its own. Every change to the
// network is committed to the store before any node hears of it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "control/conn.h"
#include "control/metrics.h"
#include "control/metrics_http.h"
#include "control/net.h"
#include "control/peer_directory.h"
#include "control/probe_guard.h"
#include "control/result.h"
#include "control/source_limits.h"
#include "control/store.h"
#include "control/stream.h"

namespace control {

struct ServerOptions {
  std::string listen;  // HOST:PORT; port 0 picks a free one
  std::string stateDir;
  std::string domain = "mesh.internal";
  std::string relayName;  // empty: the computer's host name
  std::string tlsCert;    // both empty: plain TCP
  std::string tlsKey;
  // HOST:PORT of the metrics listener (GET /metrics); empty: none.
  std::string metricsListen;
  MetricsHttpLimits metricsLimits;
  std::chrono::milliseconds deadAfter{30000};  // silence that ends a connection
  // Loopback and unspecified endpoints are passed on only in a network of
  // loopback test nodes.
  bool allowLoopbackEndpoints = false;
  // A connection that has not logged in by then is closed.
  std::chrono::milliseconds loginTimeout{10000};
  // Connections of one source address that have not logged in, at most.
  std::size_t maxUnauthenticated = 64;
  PendingLimits pending;
  // New pending nodes that one source address may add per minute.
  std::size_t pendingPerMinute = 10;
  // How long a removed node's addresses rest before another node gets them.
  std::chrono::seconds addressQuarantine{86'400};
  // How long an ephemeral node stays offline before it is removed.
  std::chrono::milliseconds ephemeralAfter{std::chrono::minutes(5)};
  // The least time between two endpoint updates of one node that reach the peers.
  std::chrono::milliseconds endpointInterval{2000};
};

class ControlServer {
 public:
  // Opens the listener, the poke socket (DIR/control.sock) and loads the
  // network from the store.
  [[nodiscard]] static Result<std::unique_ptr<ControlServer>> make(ServerOptions options,
                                                                   std::unique_ptr<Store> store);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // The bound metrics address, "HOST:PORT"; empty without a metrics listener.
  [[nodiscard]] std::string metricsAddress() const;
  // The bound listener address, "HOST:PORT".
  [[nodiscard]] std::string address() const;
  // Serves until `stopFd` becomes readable (a signalfd or an eventfd), then
  // closes every connection. Fails only when the loop itself cannot go on.
  [[nodiscard]] Result<void> run(int stopFd);

 private:
  ControlServer(ServerOptions options, std::unique_ptr<Store> store);

  static constexpr std::uint64_t kListenerId = 1;  // epoll ids of the fixed descriptors
  static constexpr std::uint64_t kPokeId = 2;
  static constexpr std::uint64_t kUdpId = 4;
  // How long a refused connection may take to read its error line.
  static constexpr auto kRefuseLinger = std::chrono::seconds(5);
  // How often the store is asked whether another process changed it.
  static constexpr auto kPollEvery = std::chrono::seconds(1);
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
  void logRefusedSources();

  // server_guard.cpp: bounds on what outside requests may take.
  [[nodiscard]] bool admitSource(Conn& c);
  void leaveUnauthenticated(Conn& c);
  void onEndpoints(Conn& c, std::vector<std::string> endpoints);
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
  void welcome(Conn& c, const NodeRecord& record);
  void holdPending(Conn& c, const NodeRecord& record);
  void reload();
  [[nodiscard]] Result<void> loadDirectory();

  // server_metrics.cpp: store calls timed, and the metrics listener.
  [[nodiscard]] Result<void> startMetrics();

  // server_probe.cpp: the UDP port's probes.
  void readProbes();
  void answerProbe(std::span<const std::uint8_t> datagram, const sockaddr_storage& from,
                   socklen_t fromLen);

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

  Metrics metrics_;  // first, so that it outlives what records into it and reads it
  ServerOptions options_;
  std::unique_ptr<Store> store_;
  SslCtxPtr tls_;
  Fd epoll_;
  Fd listener_;
  Fd poke_;
  Fd udp_;  // probes, on the listener's address and port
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
  SourceCounts unauthenticated_;    // connections not logged in, by source
  SourceRates pendingRates_;        // new pending nodes, by source
  std::size_t refusedSources_ = 0;  // connections refused over the source cap since the last log
  struct Replacements {
    std::vector<Clock::time_point> times;  // within the window
    bool conflictLogged = false;
  };
  std::unordered_map<std::string, Replacements> replacements_;       // by node key
  std::unordered_map<std::string, Clock::time_point> offlineSince_;  // ephemeral nodes, by key
  Clock::time_point lastExpire_{};
  bool peersDirty_ = false;
  Clock::time_point lastFanOut_{};
  bool reloadWanted_ = false;
  bool acceptPaused_ = false;  // out of descriptors: listeners rest until the next tick
  std::uint64_t changeMark_ = 0;
  Clock::time_point lastPoll_;
  std::vector<char> readBuf_;
  std::unique_ptr<MetricsHttp> metricsHttp_;
};

}  // namespace control
