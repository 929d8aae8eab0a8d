#include "engine_set.h"

#include "mesh_stream.h"

namespace meshnet::quic {

meshproto::Result<std::unique_ptr<EngineSet>> EngineSet::start(EngineConfig cfg,
                                                               std::size_t loops) {
  loops = std::max<std::size_t>(loops, 1);
  std::unique_ptr<EngineSet> set(new EngineSet());
  for (std::size_t i = 0; i < loops; ++i) {
    const int port = i == 0 ? 0 : set->first().port();
    const bool v6 = i == 0 || set->first().hasIPv6();
    auto e = Engine::open(cfg, i, loops, port, v6);
    if (!e) return std::unexpected(e.error());
    set->engines_.push_back(std::move(*e));
  }
  // Without the kernel's steering every datagram still reaches its owner,
  // handed over from the loop that read it.
  if (loops > 1) {
    for (auto* sock : set->first().sockets()) {
      if (auto ok = sock->steerByConnectionId(loops); !ok && cfg.log) {
        cfg.log("peer sessions: " + ok.error().message +
                " (each loop hands on the datagrams of the others)");
      }
    }
  }
  std::vector<Engine*> all;
  for (auto& e : set->engines_) all.push_back(e.get());
  for (auto& e : set->engines_) e->joinSet(all);
  for (auto& e : set->engines_) e->launch();
  return set;
}

Engine& EngineSet::ofStream(const Conn* stream) const {
  const auto* ms = dynamic_cast<const MeshStream*>(stream);
  if (!ms) return first();
  for (const auto& e : engines_) {
    if (ms->core()->inbox() == e->inbox()) return *e;
  }
  return first();
}

Engine* EngineSet::current() const {
  for (const auto& e : engines_) {
    if (e->onLoopThread()) return e.get();
  }
  return nullptr;
}

void EngineSet::setPeers(std::vector<PeerPathsPtr> peers) {
  for (std::size_t i = 1; i < engines_.size(); ++i) engines_[i]->setPeers(peers);
  first().setPeers(std::move(peers));
}

void EngineSet::setIdentity(const Identity& identity,
                            const std::shared_ptr<RawKeyCredentials>& creds) {
  for (auto& e : engines_) e->setIdentity(identity, creds);
}

void EngineSet::stop() {
  for (auto& e : engines_) e->stop();
}

}  // namespace meshnet::quic
