// Bounds on what outside requests may take: connections that have not logged
// in, per source; endpoint updates, per node; logins of one node key from two
// places; and the texts clients see for internal failures.
#include <algorithm>

#include "control/endpoint_policy.h"
#include "control/log.h"
#include "control/server.h"

namespace control {

bool ControlServer::admitSource(Conn& c) {
  if (unauthenticated_.of(c.source) >= options_.maxUnauthenticated) {
    // Closed at once: a refusal that lingers would hold the descriptor the
    // cap is there to save.
    ++refusedSources_;
    return false;
  }
  unauthenticated_.add(c.source);
  c.unauthenticated = true;
  return true;
}

void ControlServer::leaveUnauthenticated(Conn& c) {
  if (!c.unauthenticated) return;
  c.unauthenticated = false;
  unauthenticated_.release(c.source);
}

void ControlServer::logRefusedSources() {
  if (refusedSources_ == 0) return;
  logLine("refused " + std::to_string(refusedSources_) +
          " connections of sources that already had " +
          std::to_string(options_.maxUnauthenticated) + " connections not logged in");
  refusedSources_ = 0;
}

void ControlServer::onEndpoints(Conn& c, std::vector<std::string> endpoints) {
  std::vector<std::string> refused;
  c.hello.endpoints =
      allowedEndpoints(std::move(endpoints), options_.allowLoopbackEndpoints, refused);
  if (!refused.empty() && !c.endpointsRefusedLogged) {
    c.endpointsRefusedLogged = true;
    std::string list;
    for (const std::string& e : refused) list += (list.empty() ? "" : " ") + e;
    logLine("node " + c.hello.name + ": loopback or unspecified endpoints not passed on: " + list);
  }
  if (c.role != Role::Control) return;
  if (Clock::now() - c.endpointsAt >= options_.endpointInterval) {
    applyEndpoints(c);
  } else {
    c.endpointsHeld = true;  // the newest goes out when the interval has passed
  }
}

void ControlServer::applyEndpoints(Conn& c) {
  c.endpointsHeld = false;
  c.endpointsAt = Clock::now();
  directory_.setEndpoints(c.hello.nodeKey, c.hello.endpoints);
  queueSession(c.hello.nodeKey, true);
  peersDirty_ = true;
}

void ControlServer::applyHeldEndpoints(Clock::time_point now) {
  for (const auto& [key, id] : onlineConns_) {
    Conn* c = find(id);
    if (c != nullptr && c->endpointsHeld && now - c->endpointsAt >= options_.endpointInterval) {
      applyEndpoints(*c);
    }
  }
}

std::string ControlServer::clientText(const Error& e) {
  if (e.forClient) return e.message;
  logLine("internal error: " + e.message);
  return "server error: the control server could not do this now; try again later";
}

bool ControlServer::replaceOnline(Conn& newer, const std::string& key) {
  auto it = onlineConns_.find(key);
  if (it == onlineConns_.end() || it->second == newer.id) return true;
  Conn* older = find(it->second);
  auto now = Clock::now();
  Replacements& r = replacements_[key];
  std::erase_if(r.times, [&](Clock::time_point t) { return now - t > kReplaceWindow; });
  const std::string inUse =
      "node key in use elsewhere: another computer logs in with this node's key; "
      "give each computer its own state folder";
  bool conflict = static_cast<int>(r.times.size()) + 1 >= kReplaceLimit;
  if (conflict && older != nullptr && !older->closing) {
    if (r.times.size() >= static_cast<std::size_t>(kReplaceLimit)) {
      // Settled: the connection that is online keeps the key.
      if (!r.conflictLogged) {
        r.conflictLogged = true;
        logLine("node " + older->hello.name + ": its key logs in from " + older->source + " and " +
                newer.source + "; newer logins are refused while one is online");
        send(*older, renderWarning("key-in-use", inUse));
      }
      r.times.push_back(now);
      refuse(newer, inUse);
      return false;
    }
  }
  r.times.push_back(now);
  onlineConns_.erase(it);  // so that closing the old one leaves the node online
  if (older != nullptr) {
    refuse(*older, conflict ? inUse : "replaced by a newer connection of the same node");
  }
  return true;
}

}  // namespace control
