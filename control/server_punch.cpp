// Hole punching: a node asks for a direct path to a peer, and the server
// passes the request on over the peer's control connection with the
// requester's published endpoints, so that both start probing at once.
// Forwarded only between online registered nodes, a few a second per
// requester; the rest is dropped without an answer.
#include "control/server.h"

namespace control {

void ControlServer::onPunchRequest(Conn& c, const PunchRequestMsg& m) {
  const std::string& from = c.hello.nodeKey;
  if (m.peer == from || !directory_.contains(m.peer) || !directory_.contains(from)) return;
  auto target = onlineConns_.find(m.peer);
  Conn* peer = target == onlineConns_.end() ? nullptr : find(target->second);
  if (peer == nullptr || peer->role != Role::Control) return;
  auto now = Clock::now();
  auto bucket = punchRates_.find(from);
  if (bucket == punchRates_.end()) {
    bucket = punchRates_.emplace(from, TokenBucket(kPunchBurst, kPunchesPerSecond, now)).first;
  }
  if (!bucket->second.take(now)) return;
  meshproto::PunchMsg punch{*meshproto::keyOfBytes(from), directory_.view(from).endpoints};
  send(*peer, meshproto::renderPunch(punch));
}

void ControlServer::forgetPunchRates(Clock::time_point now) {
  std::erase_if(punchRates_, [&](const auto& entry) { return entry.second.full(now); });
}

}  // namespace control
