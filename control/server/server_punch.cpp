// Hole punching: a node asks for a direct path to a peer, and the server
// passes the request on over the peer's control connection with the
// requester's published endpoints, so that both start probing at once.
// Forwarded only between online registered nodes, a few a second per
// requester; the rest is dropped without an answer.
#include "control/server/server.h"

namespace control {

void ControlServer::onPunchRequest(Conn& c, const PunchRequestMsg& m) {
  const std::string& from = c.hello.nodeKey;
  if (m.peer == from || !directory_.contains(m.peer) || !directory_.contains(from)) return;
  // A peer that the access rules hide from the requester hears nothing of it.
  if (!directory_.sees(from, m.peer)) return;
  auto target = onlineConns_.find(m.peer);
  Conn* peer = target == onlineConns_.end() ? nullptr : find(target->second);
  if (peer == nullptr || peer->role != Role::Control) return;
  if (!punchRates_.take(from, Clock::now())) return;
  meshproto::PunchMsg punch{*meshproto::keyOfBytes(from), directory_.view(from).endpoints};
  send(*peer, meshproto::renderPunch(punch));
}

}  // namespace control
