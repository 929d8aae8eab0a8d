// Login, registration, approval and removal of nodes.
#include <algorithm>
#include <set>

#include "control/assign.h"
#include "control/crypto.h"
#include "control/join_key.h"
#include "control/log.h"
#include "control/server.h"

namespace control {

namespace {

// Signs nodes in line by line and keeps the set of nodes in step with the store. handleLine parses
// a line and dispatch picks the handler by the connection's role; a node goes from hello through
// challenge and auth to admit, which ends in welcome, holdPending or a refusal. loadDirectory
// fills the directory from the store, and reload compares the two again after another process has
// written. onlineConns_ and pendingConns_ map a node key to a connection id, not a pointer, so a
// connection is looked up with find before it is used.
template <typename T>
constexpr bool kIs(const ClientMsg& m) {
  return std::holds_alternative<T>(m);
}

}  // namespace

void ControlServer::handleLine(Conn& c, std::string_view line) {
  auto parsed = parseClientMessage(line);
  if (!parsed) {
    metrics_.refused(Refusal::BadMessage);
    refuse(c, "bad message: " + parsed.error().message);
    return;
  }
  ClientMsg& m = *parsed;
  dispatch(c, m);
  // The handler may have closed the connection, hence the test of dead. Once the role is past
  // sign-in, the source gets its slot back; later lines change nothing here, because
  // leaveUnauthenticated goes by the connection's own flag.
  if (!c.dead && !signingIn(c.role)) leaveUnauthenticated(c);
}

void ControlServer::dispatch(Conn& c, ClientMsg& m) {
  // A ping during the relay challenge gets no pong: it falls through to the switch and is refused
  // there, since only relay-auth may come next.
  if (kIs<PingMsg>(m) && c.role != Role::RelayChallenged) {
    if (c.role == Role::Fresh) {
      metrics_.refused(Refusal::BadMessage);
      refuse(c, "bad message: hello expected");
    } else {
      send(c, renderPong());
    }
    return;
  }
  // Dropped ahead of the switch, so a pong is not refused as unexpected in any role.
  if (kIs<PongMsg>(m)) return;
  switch (c.role) {
    case Role::Fresh:
      if (auto* h = std::get_if<HelloMsg>(&m)) {
        onHello(c, std::move(*h));
      } else if (auto* rh = std::get_if<RelayHelloMsg>(&m)) {
        onRelayHello(c, *rh);
      } else {
        metrics_.refused(Refusal::BadMessage);
        refuse(c, "bad message: hello expected");
      }
      return;
    case Role::Challenged:
      if (auto* a = std::get_if<AuthMsg>(&m)) {
        onAuth(c, *a);
      } else {
        metrics_.refused(Refusal::BadMessage);
        refuse(c, "bad message: auth expected");
      }
      return;
    case Role::Pending:
    case Role::Control:
      // A pending node may send endpoints, which onEndpoints then stores without publishing. Its
      // punch request fails the role test in the next branch and ends in the refusal.
      if (auto* e = std::get_if<EndpointsMsg>(&m)) {
        onEndpoints(c, std::move(e->endpoints));
      } else if (auto* p = std::get_if<PunchRequestMsg>(&m); p && c.role == Role::Control) {
        onPunchRequest(c, *p);
      } else {
        metrics_.refused(Refusal::BadMessage);
        refuse(c, "bad message: unexpected message");
      }
      return;
    case Role::RelayChallenged:
      if (auto* a = std::get_if<RelayAuthMsg>(&m)) {
        onRelayAuth(c, *a);
      } else {
        metrics_.refused(Refusal::BadMessage);
        refuse(c, "bad message: relay-auth expected");
      }
      return;
    case Role::RelayLink:
    case Role::Poke:
      metrics_.refused(Refusal::BadMessage);
      refuse(c, "bad message: unexpected message");
      return;
  }
}

void ControlServer::onHello(Conn& c, HelloMsg hello) {
  if (!isStrongEd25519Key(hello.nodeKey)) {
    metrics_.refused(Refusal::BadKey);
    refuse(c, "bad node key: not a usable Ed25519 public key");
    return;
  }
  auto nonce = randomBytes(32);
  if (!nonce) {
    metrics_.refused(Refusal::Internal);
    refuse(c, clientText(nonce.error()));
    return;
  }
  hello.name = hostLabel(hello.name);
  // Taken out of the hello so that onEndpoints can put back only the allowed ones. c.hello must be
  // set before that call, which writes into it and logs its name. The role is still Fresh, so
  // nothing reaches the directory yet; welcome publishes the list.
  std::vector<std::string> endpoints = std::move(hello.endpoints);
  c.hello = std::move(hello);
  onEndpoints(c, std::move(endpoints));
  c.nonceHex = hexEncode(*nonce);
  c.role = Role::Challenged;
  send(c, renderChallenge(c.nonceHex));
}

// The key checked against is the one the client itself sent, so a good signature proves only that
// it holds the private key. Whether that key belongs to the network is for admit to decide. The
// nonce in the signed text ties the signature to this connection's challenge.
void ControlServer::onAuth(Conn& c, const AuthMsg& auth) {
  std::string text = loginText(c.nonceHex, hexEncode(c.hello.nodeKey));
  if (!ed25519Verify(c.hello.nodeKey, text, auth.sig)) {
    metrics_.refused(Refusal::BadSignature);
    refuse(c, "bad signature: the node does not hold the private key of its node key");
    return;
  }
  admit(c);
}

// The order of the cases matters: an approved node is welcomed, then a join key is tried, then a
// known pending node is held again, and only an unknown node without a key makes a new pending
// row.
void ControlServer::admit(Conn& c) {
  const std::string& key = c.hello.nodeKey;
  auto found = store_->findByKey(key);
  if (!found) {
    metrics_.refused(Refusal::Internal);
    refuse(c, clientText(found.error()));
    return;
  }
  NewNode node{key, c.hello.name, c.hello.os};
  bool known = found->has_value();
  bool pending = known && (*found)->pending;
  // Comes before the join key is looked at, so a node that still sends its spent key on a later
  // login is let in and uses up nothing.
  if (known && !pending) {
    welcome(c, **found);
    return;
  }
  // Also reached by a node that is pending already: a valid key approves it without an operator. A
  // refused key ends the login; the node does not fall back to waiting for approval.
  if (!c.hello.authKey.empty()) {
    auto registered =
        store_->registerWithJoinKey(node, sha256Hex(splitJoinKey(c.hello.authKey).secret));
    if (!registered) {
      metrics_.refused(registered.error().forClient ? Refusal::JoinKeyRefused : Refusal::Internal);
      refuse(c, clientText(registered.error()));
      return;
    }
    metrics_.joined(JoinKind::JoinKey);
    logLine("node " + registered->name + " (" + registered->id + ") joined with a " +
            (registered->ephemeral ? "join key for ephemeral nodes" : "join key"));
    welcome(c, *registered);
    return;
  }
  // Its row exists, so a reconnect takes no token from pendingRates_ and adds nothing to the
  // store.
  if (pending) {
    holdPending(c, **found);
    return;
  }
  if (!pendingRates_.take(c.source, Clock::now())) {
    metrics_.refused(Refusal::RateLimited);
    refuse(c, "too many new nodes from this address; try again later");
    return;
  }
  auto added = store_->addPending(node, options_.pending);
  if (!added) {
    metrics_.refused(added.error().forClient ? Refusal::PendingFull : Refusal::Internal);
    refuse(c, clientText(added.error()));
    return;
  }
  logLine("node " + added->name + " (" + added->id + ") from " + c.source + " waits for approval");
  holdPending(c, *added);
}

void ControlServer::welcome(Conn& c, const NodeRecord& record) {
  const std::string& key = record.nodeKey;
  // Erased only if the entry is this connection's own; a different connection may be waiting under
  // the same key.
  if (auto it = pendingConns_.find(key); it != pendingConns_.end() && it->second == c.id) {
    pendingConns_.erase(it);
  }
  // Must come before the role and the tables change: when it refuses this connection, the one
  // online keeps its entry and its directory state.
  if (!replaceOnline(c, key)) return;
  // The store's name replaces the one from the hello, which may have been taken by another node.
  c.hello.name = record.name;
  c.role = Role::Control;
  c.lastPing = Clock::now();
  c.endpointsHeld = false;
  // The login publishes the endpoints itself, so the interval for the next update runs from here.
  c.endpointsAt = c.lastPing;
  offlineSince_.erase(key);
  directory_.put(record);
  directory_.setEndpoints(key, c.hello.endpoints);
  directory_.setOnline(key, true);
  onlineConns_[key] = c.id;
  peersDirty_ = true;
  c.peersWanted = true;  // the first list goes right after the welcome
  logLine("node " + record.name + " (" + record.id + ") online");
  // Rendered last, so the view already holds the record, the endpoints and the online mark set
  // above.
  send(c, renderWelcome(directory_.view(key), options_.domain, options_.relayName));
}

void ControlServer::holdPending(Conn& c, const NodeRecord& record) {
  const std::string& key = record.nodeKey;
  if (auto it = pendingConns_.find(key); it != pendingConns_.end() && it->second != c.id) {
    // Copied out because erase invalidates the iterator.
    std::uint64_t old = it->second;
    pendingConns_.erase(it);
    if (Conn* o = find(old)) refuse(*o, "replaced by a newer connection of the same node");
  }
  c.role = Role::Pending;
  c.lastPing = Clock::now();
  pendingConns_[key] = c.id;
  // The server's own paths are no business of a node that nobody approved.
  send(c, renderPending(record.id,
                        "this node waits for approval; on the control server run: "
                        "vesk-mesh-control approve --state DIR " +
                            record.id + " (DIR: the server's state folder)"));
}

Result<void> ControlServer::loadDirectory() {
  auto nodes = store_->nodes();
  if (!nodes) return std::unexpected(nodes.error());
  auto now = Clock::now();
  for (const NodeRecord& r : *nodes) {
    if (r.pending) continue;
    directory_.put(r);
    // An ephemeral node counts as offline from the moment of loading until welcome erases the
    // entry.
    if (r.ephemeral) offlineSince_[r.nodeKey] = now;
  }
  return {};
}

// Brings the server in line with the store after another process changed it:
// approved nodes that wait are welcomed, removed nodes are cut off.
void ControlServer::reload() {
  reloadWanted_ = false;
  // Read before the nodes. A write between the two reads is then at worst loaded twice: with mark
  // 7 kept and 8 found at the next poll, tick asks for another reload. The other way round, that
  // write could go unnoticed.
  auto mark = store_->changeMark();
  if (mark) changeMark_ = *mark;
  auto nodes = store_->nodes();
  // Must not go on with an empty list, or the loops below would take the nodes for removed and cut
  // them off.
  if (!nodes) {
    logLine("reading the store: " + nodes.error().message);
    return;
  }
  std::set<std::string> inStore;
  for (const NodeRecord& r : *nodes) {
    inStore.insert(r.nodeKey);
    if (r.pending) continue;
    // Nodes that welcome has put in the directory are skipped, so a join by key is not counted as
    // an approval as well.
    if (!directory_.contains(r.nodeKey)) {
      metrics_.joined(JoinKind::Approval);
      directory_.put(r);
      peersDirty_ = true;
    }
    // A waiting node need not reconnect: it is welcomed on its open connection. welcome erases
    // this entry, so the iterator must not be used after the call.
    if (auto it = pendingConns_.find(r.nodeKey); it != pendingConns_.end()) {
      if (Conn* c = find(it->second)) {
        logLine("node " + r.name + " (" + r.id + ") approved");
        welcome(*c, r);
      }
    }
  }
  for (const std::string& key : directory_.keys()) {
    if (inStore.contains(key)) continue;
    directory_.erase(key);
    offlineSince_.erase(key);
    peersDirty_ = true;
    if (auto it = onlineConns_.find(key); it != onlineConns_.end()) {
      std::uint64_t id = it->second;
      onlineConns_.erase(it);
      if (Conn* c = find(id)) {
        logLine("node " + c->hello.name + " removed");
        metrics_.refused(Refusal::Removed);
        refuse(*c, "this node was removed from the network");
      }
    }
  }
  // Ids are gathered first and acted on below, because refusing and closing can change the tables
  // being walked. The lookup by find then skips those that have gone meanwhile.
  std::vector<std::uint64_t> gone;
  for (const auto& [key, id] : pendingConns_) {
    if (!inStore.contains(key)) gone.push_back(id);
  }
  // Relay connections of a removed node end too.
  for (const auto& [id, c] : conns_) {
    bool relay = c->role == Role::RelayChallenged || c->role == Role::RelayLink;
    if (relay && !c->dead && !inStore.contains(c->hello.nodeKey)) gone.push_back(id);
  }
  for (std::uint64_t id : gone) {
    Conn* c = find(id);
    if (c == nullptr) continue;
    if (c->role == Role::RelayLink) {
      close(*c);  // no lines on a relay connection: just its end
    } else {
      metrics_.refused(Refusal::Removed);
      refuse(*c, "this node was removed from the network");
    }
  }
}

}  // namespace control
