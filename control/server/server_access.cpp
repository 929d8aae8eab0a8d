// The access policy on the control connections: each node of deltas gets
// at each fan-out what the round changed for it, and says which version of
// the rules it applied.
#include "control/server/server.h"

namespace control {

bool ControlServer::queueAccessDeltas(Conn& c) {
  if (!directory_.policyOn() || !c.hello.deltas) return false;
  if (!c.listed || !c.out.empty()) {
    // A full list once it drains: the rounds it missed are not kept.
    c.listed = false;
    return false;
  }
  const std::string& key = c.hello.nodeKey;
  std::uint64_t seq = c.peersSeq;
  auto lines = directory_.accessDeltas(key, c.accessClass, c.rulesVersion, seq);
  if (!lines) {
    c.listed = false;
    return false;
  }
  c.accessClass = directory_.classOf(key);
  c.rulesVersion = directory_.policyVersion();
  if (lines->empty()) return true;
  metrics_.peerListQueued(PeerListKind::Delta, lines->size(), seq - c.peersSeq);
  c.peersSeq = seq;
  c.peersVersion = directory_.version();
  send(c, std::move(*lines));
  return true;
}

void ControlServer::onRulesApplied(Conn& c, std::uint64_t version) {
  const auto current = static_cast<std::uint64_t>(directory_.policyVersion());
  if (current == 0 || c.rulesApplied == version) return;
  if (c.rulesApplied == current) --rulesApplied_;
  c.rulesApplied = version;
  if (version == current) ++rulesApplied_;
  metrics_.setPolicy(directory_.policyVersion(), rulesApplied_);
}

}  // namespace control
