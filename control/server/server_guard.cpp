// Bounds on what outside requests may take: connections that have not logged
// in, per source; endpoint updates, per node; logins of one node key from two
// places; and the texts clients see for internal failures.
#include <sys/resource.h>

#include <algorithm>

#include "control/base/log.h"
#include "control/server/endpoint_policy.h"
#include "control/server/server.h"

namespace control {

SourceBounds ControlServer::sourceBounds(const ServerOptions& o) {
  return {o.maxUnauthenticated, o.maxUnauthenticated56, o.maxUnauthenticated48};
}

LoginBounds ControlServer::loginBounds(const ServerOptions& o) {
  // Half the descriptors at most go to connections not logged in; the rest
  // stay for the nodes that are, their relay connections and the store.
  std::size_t fallback = kMaxLoginBudget;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    fallback =
        std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur) / 4, 1, kMaxLoginBudget);
  }
  LoginBounds b;
  b.strangers = o.maxUnauthenticatedTotal != 0 ? o.maxUnauthenticatedTotal : fallback;
  b.keyed = o.keyedReserve != 0 ? o.keyedReserve : fallback;
  return b;
}

bool ControlServer::admitSource(Conn& c) {
  if (!unauthenticated_.take(c.source)) {
    // Closed at once: a refusal that lingers would hold the descriptor the
    // cap is there to save.
    ++refusedSources_;
    metrics_.refused(Refusal::TooManyUnauthenticated);
    return false;
  }
  c.unauthenticated = true;
  if (auto oldest = loginBudget_.admit(c.id)) {
    ++closedStrangers_;
    metrics_.refused(Refusal::TooManyUnauthenticated);
    if (Conn* o = find(*oldest)) close(*o);
  }
  return true;
}

void ControlServer::namedKey(Conn& c, const std::string& nodeKey) {
  if (c.unauthenticated && directory_.contains(nodeKey)) loginBudget_.named(c.id, nodeKey);
}

void ControlServer::leaveUnauthenticated(Conn& c) {
  if (!c.unauthenticated) return;
  c.unauthenticated = false;
  unauthenticated_.release(c.source);
  loginBudget_.release(c.id);
}

void ControlServer::logRefusedSources() {
  if (refusedSources_ > 0) {
    const SourceBounds& b = unauthenticated_.bounds();
    logLine("refused " + std::to_string(refusedSources_) +
            " connections of sources that already had their most connections not logged in (" +
            std::to_string(b.perSource) + " per address or IPv6 /64, " + std::to_string(b.per56) +
            " per /56, " + std::to_string(b.per48) + " per /48)");
    refusedSources_ = 0;
  }
  if (closedStrangers_ > 0) {
    logLine("closed " + std::to_string(closedStrangers_) +
            " connections not logged in of unknown nodes to make room for newer ones (" +
            std::to_string(loginBudget_.bounds().strangers) + " at most at once)");
    closedStrangers_ = 0;
  }
}

void ControlServer::onEndpoints(Conn& c, std::vector<std::string> endpoints) {
  std::vector<std::string> refused;
  c.hello.endpoints =
      allowedEndpoints(std::move(endpoints), options_.allowLoopbackEndpoints, refused);
  if (!refused.empty()) {
    c.refusedEndpoints.clear();
    for (const std::string& e : refused) {
      c.refusedEndpoints += (c.refusedEndpoints.empty() ? "" : " ") + e;
    }
  }
  if (c.role != Role::Control) return;
  logRefusedEndpoints(c);
  if (Clock::now() - c.endpointsAt >= options_.endpointInterval) {
    applyEndpoints(c);
  } else {
    c.endpointsHeld = true;  // the newest goes out when the interval has passed
  }
}

// Only a node that proved its key counts (a stranger could name any), and
// once: a node that logs in again sends the same endpoints again.
void ControlServer::logRefusedEndpoints(Conn& c) {
  if (c.refusedEndpoints.empty()) return;
  if (refusedEndpointsLogged_.insert(c.hello.nodeKey).second) {
    logLine("node " + c.hello.name +
            ": loopback or unspecified endpoints not passed on: " + c.refusedEndpoints);
  }
  c.refusedEndpoints.clear();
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
      metrics_.refused(Refusal::KeyInUse);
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
