// The node's event loops: one engine per loop, their UDP sockets on one
// port. The kernel steers each datagram to the loop whose sockets own its
// connection (by the first byte of the connection ID, which the owner
// picked); a peer's sessions live on the loop that its key picks (loopOf),
// on both nodes alike, so its dials, punches, pings and relayed datagrams go
// there. What reaches another loop anyway is handed on through the owner's
// inbox.
//
// The first loop serves the relay connection and the control server's
// probes. Thread safety: as the engine's (any thread, work handed to the
// loops).
#pragma once

#include <memory>
#include <vector>

#include "engine.h"
#include "meshnet/conn.h"

namespace meshnet::quic {

class EngineSet {
 public:
  // `loops` engines (at least one) sharing cfg.udpPort (or a port picked).
  static meshproto::Result<std::unique_ptr<EngineSet>> start(EngineConfig cfg, std::size_t loops);
  ~EngineSet() { stop(); }
  EngineSet(const EngineSet&) = delete;
  EngineSet& operator=(const EngineSet&) = delete;

  int port() const { return first().port(); }
  bool hasIPv6() const { return first().hasIPv6(); }
  std::size_t size() const { return engines_.size(); }
  Engine& first() const { return *engines_.front(); }
  Engine& forPeer(const PublicKey& key) const { return *engines_[loopOf(key, engines_.size())]; }
  // The engine that carries a stream (the first for anything else).
  Engine& ofStream(const Conn* stream) const;
  // The engine whose loop thread this is, or null.
  Engine* current() const;

  std::shared_ptr<StreamCore> open(const PublicKey& peer) { return forPeer(peer).open(peer); }
  void setPeers(std::vector<PeerPathsPtr> peers);
  void setIdentity(const Identity& identity, const std::shared_ptr<RawKeyCredentials>& creds);
  // Stops every loop; idempotent.
  void stop();
  void receiveRelayed(const PublicKey& from, std::span<const std::uint8_t> datagram) {
    forPeer(from).receiveRelayed(from, datagram);
  }
  void punch(const PublicKey& peer, std::vector<net::SockAddr> endpoints) {
    forPeer(peer).punch(peer, std::move(endpoints));
  }
  void setServerUdp(net::SockAddr server) { first().setServerUdp(server); }
  void ping(const PublicKey& peer, bool overRelay, std::chrono::milliseconds wait,
            std::function<void(meshproto::Result<PingResult>)> done) {
    forPeer(peer).ping(peer, overRelay, wait, std::move(done));
  }
  void checkServer(std::chrono::milliseconds wait, std::function<void(ServerCheck)> done) {
    first().checkServer(wait, std::move(done));
  }

 private:
  EngineSet() = default;
  std::vector<std::unique_ptr<Engine>> engines_;
};

}  // namespace meshnet::quic
