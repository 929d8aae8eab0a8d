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

#include "control_client.h"
#include "identity.h"
#include "mesh_listener.h"
#include "meshnet/node.h"
#include "net.h"
#include "peer_stats.h"
#include "quic/engine.h"
#include "relay_link.h"
#include "server_pin.h"
#include "tls.h"
#include "wire.h"

namespace meshnet {

struct PeerEntry {
  wire::NodeInfo info;
  std::shared_ptr<PeerStats> stats;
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
  void onPunch(const PublicKey& peer, std::vector<std::string> endpoints) override;
  void onOnline(bool online) override;
  void onServerAddress(const net::SockAddr& addr) override;
  void onRemoved(const std::string& message) override;
  std::vector<std::string> endpoints() override;
  Result<Identity> newPendingKey() override;
  void keyRotated(const Identity& key) override;
  void log(const std::string& line) override;
  void notice(const std::string& line) override;

  // node_accept.cpp: a stream a peer opened (on the engine's loop thread).
  void onIncoming(const PublicKey& from, const std::string& request,
                  std::shared_ptr<quic::StreamCore> stream);

  // Asks the control server to have the peer punch (from the engine's loop).
  void requestPunch(const PublicKey& peer);
  // The engine's view of the peer table; under mu.
  std::vector<quic::PeerPaths> peerPathsLocked() const;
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
  std::atomic<bool> closing{false};  // set with closed; read without mu by the log sinks
  std::optional<Identity> id;
  CtxPtr controlCtx;
  std::unique_ptr<ControlClient> control;
  std::unique_ptr<quic::Engine> engine;
  std::unique_ptr<RelayLink> relayLink;    // carries session datagrams without a direct path
  std::optional<net::SockAddr> serverUdp;  // the control server's UDP port
  std::optional<ServerPin> newPin;         // from the join key; saved after the first join
  wire::NodeInfo self;
  bool hasSelf = false;
  std::vector<std::string> selfEndpoints;  // as last reported to the control server
  bool online = false;
  std::string domain, relayName;
  std::vector<PeerEntry> peers;
  std::unordered_map<std::string, std::size_t> byAddr;  // mesh address -> peers index
  std::unordered_map<std::string, std::shared_ptr<PeerStats>> statsByKey;
  // Keys that peers had before they rotated, by key: their node's id. The
  // sessions that run under such a key go on (quic::Engine::setPeers).
  std::map<PublicKey, std::string> formerKeys;
  std::shared_ptr<PeerStats> selfStats = std::make_shared<PeerStats>();

  std::shared_ptr<ListenerTable> listeners = std::make_shared<ListenerTable>();
  int udpPort = 0;
  bool udpV6 = false;
  std::stop_source stopAll;
  std::atomic<std::uint32_t> nextSrcPort;
};

}  // namespace meshnet
