#include "access_state.h"

#include <iterator>

namespace meshnet {

bool AccessState::setRules(std::uint64_t version,
                           std::optional<std::vector<meshproto::AccessRule>> rules) {
  if (rules_ && (!rules || version < version_)) return false;
  version_ = version;
  rules_ = std::move(rules);
  return true;
}

void AccessState::setSelf(std::string name, std::vector<std::string> tags) {
  selfName_ = std::move(name);
  selfTags_ = std::move(tags);
}

PeerAccess AccessState::forPeer(const meshproto::NodeInfo& peer) const {
  PeerAccess a;
  if (!rules_) return a;
  const meshproto::NodeFacts self{selfName_, selfTags_};
  const meshproto::NodeFacts other{peer.name, peer.tags};
  a.everything = false;
  a.in = meshproto::allowedPorts(*rules_, other, self);
  a.out = meshproto::allowedPorts(*rules_, self, other);
  a.linked = meshproto::connected(*rules_, self, other);
  return a;
}

bool RefusalLog::shouldLog(const std::string& peerKeyHex, int port, Clock::time_point now) {
  if (last_.size() >= kForgetAbove && now - pruned_ >= std::chrono::seconds(1)) {
    pruned_ = now;
    std::erase_if(last_, [&](const auto& e) { return now - e.second >= kEvery; });
  }
  auto it = last_.find({peerKeyHex, port});
  if (it == last_.end()) {
    if (last_.size() >= kForgetAbove) return false;  // a flood of refusals: the first ones tell
    last_.emplace(std::pair{peerKeyHex, port}, now);
    return true;
  }
  if (now - it->second < kEvery) return false;
  it->second = now;
  return true;
}

}  // namespace meshnet
