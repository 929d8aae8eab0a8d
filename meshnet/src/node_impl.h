// The inside of a Node: its identity, the control client, the peer table, the
// peer listener and its accepting thread, the mesh listeners and the open
// streams. One lock (mu) guards the tables; no I/O happens under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "control_client.h"
#include "identity.h"
#include "mesh_listener.h"
#include "meshnet/node.h"
#include "net.h"
#include "stream.h"
#include "tls.h"
#include "wire.h"

namespace meshnet {

struct PeerEntry {
  wire::NodeInfo info;
  std::shared_ptr<PeerStats> stats;
};

// Where a dial goes, copied out of the tables.
struct DialTarget {
  PublicKey key{};
  std::string keyHex;
  std::vector<std::string> endpoints;
  std::shared_ptr<PeerStats> stats;
  std::string srcIP;
  bool self = false;
};

// The result of one attempt to open a peer stream on a transport.
struct Attempt {
  std::unique_ptr<Stream> stream;
  bool refused = false;  // the peer answered and refused the port
  std::string error;
};

struct Node::Impl final : ControlEvents {
  explicit Impl(Config c);
  ~Impl() override;

  Result<Status> up(const Limit& limit);
  Result<ListenerPtr> listen(const std::string& network, const std::string& address);
  Result<ConnPtr> dial(const Limit& limit, const std::string& network, const std::string& address);
  Result<Status> status(const Limit& limit);
  void close();

  // ControlEvents
  void onWelcome(const wire::NodeInfo& self, const std::string& domain,
                 const std::string& relayName) override;
  void onPeers(std::vector<wire::NodeInfo> peers) override;
  void onPending(const std::string& id, const std::string& message) override;
  void onRelayRequest(const std::string& session, const std::string& fromHex) override;
  void onOnline(bool online) override;
  void onRemoved(const std::string& message) override;
  std::vector<std::string> endpoints() override;
  void log(const std::string& line) override;
  void notice(const std::string& line) override;

  // node_accept.cpp
  void acceptLoop();
  void handshakeWorker();
  void handleIncoming(net::Fd fd, SSL* outer, std::optional<PublicKey> from);
  void relayAccept(const std::string& session, const std::string& fromHex);
  bool knownKey(const PublicKey& k);
  // node_dial.cpp
  Attempt openOn(net::Fd fd, SSL* outer, const DialTarget& t, const std::string& request,
                 const Limit& limit);
  Attempt dialDirect(const DialTarget& t, const std::string& request, const Limit& limit,
                     std::string& endpoint);
  Attempt dialRelay(const DialTarget& t, const std::string& request, const Limit& limit);

  // Runs fn on a thread of its own that close() waits for; false when closed.
  bool spawn(std::function<void()> fn);
  Result<> holdStateLock();
  void saveLearned();
  void loadLearned();
  Status statusLocked() const;

  Config cfg;
  std::mutex upMu;    // one up() at a time
  net::Fd stateLock;  // held from the first up() until close()
  mutable std::mutex mu;
  std::string state = "NoState";
  bool closed = false;
  std::optional<Identity> id;
  CtxPtr serverCtx, clientCtx, controlCtx;
  std::unique_ptr<ControlClient> control;
  wire::NodeInfo self;
  bool hasSelf = false;
  std::vector<std::string> selfEndpoints;  // as last reported to the control server
  bool online = false;
  std::string domain, relayName;
  std::vector<PeerEntry> peers;
  std::unordered_map<std::string, std::size_t> byAddr;  // mesh address -> peers index
  std::unordered_map<std::string, std::shared_ptr<PeerStats>> statsByKey;
  std::shared_ptr<PeerStats> selfStats = std::make_shared<PeerStats>();

  std::shared_ptr<StreamRegistry> streams = std::make_shared<StreamRegistry>();
  std::shared_ptr<ListenerTable> listeners = std::make_shared<ListenerTable>();
  net::Fd peerFd;
  int peerPort = 0;
  bool peerV6 = false;
  net::Fd acceptWake;
  std::thread acceptThread;
  std::stop_source stopAll;
  std::atomic<std::uint32_t> nextSrcPort;

  // Connections waiting for a handshake worker, and the workers.
  std::mutex poolMu;
  std::condition_variable poolCv;
  std::deque<net::Fd> incoming;
  int poolWorkers = 0, poolIdle = 0;
  bool poolClosed = false;

  std::mutex threadsMu;
  std::condition_variable threadsCv;
  int threads = 0;
  bool threadsClosed = false;
};

}  // namespace meshnet
