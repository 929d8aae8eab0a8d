// Login, registration, approval and removal of nodes.
#include <algorithm>

#include "control/base/crypto.h"
#include "control/base/join_key.h"
#include "control/base/log.h"
#include "control/base/timestamp.h"
#include "control/server/server.h"
#include "control/store/assign.h"

namespace control {

namespace {

// Sent when admit() finds a stored expiry that has passed. The advice matches the code there: a
// join key whose use the store counts is what makes expiry() write a new life for a known node.
std::string nodeKeyExpiredText(std::int64_t at) {
  return "node key expired at " + rfc3339(at) +
         " (the life the control server gives node keys is over); start this node once with a "
         "join key (VESK_MESH_AUTHKEY) to give its key a new life";
}

// Goes out for AdmitAnswer::Kind::Replaced, which admit() gives only for a key the store has no
// node record for but remembers as replaced.
constexpr const char* kNodeKeyReplacedText =
    "node key was replaced by a newer key of this node; this copy of the state folder is stale";

}  // namespace

namespace {

// For messages where the type alone decides; dispatch() uses std::get_if instead where it needs
// the content.
template <typename T>
constexpr bool kIs(const ClientMsg& m) {
  return std::holds_alternative<T>(m);
}

// On a store worker: checks the token against the network's issuers
// (fetching their keys when need be) and registers the node with it.
Result<AdmitAnswer> joinWithIdToken(Store& store, IssuerKeys& keys, const NewNode& node,
                                    const std::string& token) {
  // Failures leave this function in two ways. A store error is returned as std::unexpected, while
  // a refused token is a normal AdmitAnswer of kind TokenRefused, so that admitted() can count the
  // reason and send the refusal's own message.
  auto issuers = store.issuers();
  if (!issuers) return std::unexpected(issuers.error());
  auto grant = checkIdToken(
      token, *issuers,
      [&keys](const IssuerRule& rule, const std::string& kid) { return keys.keysFor(rule, kid); },
      unixNow());
  if (!grant) return AdmitAnswer{AdmitAnswer::Kind::TokenRefused, {}, 0, {}, grant.error()};
  auto registered = store.registerWithIdToken(node, *grant);
  if (!registered) {
    // Only an error marked forClient becomes a refusal of the token, reported as Replayed.
    // Anything else is a failure of the store and must not be blamed on the token.
    if (!registered.error().forClient) return std::unexpected(registered.error());
    return AdmitAnswer{AdmitAnswer::Kind::TokenRefused,
                       {},
                       0,
                       {},
                       TokenRefusal{TokenCheck::Replayed, registered.error().message}};
  }
  // The 0 is a placeholder for the key expiry: admit() fills in keyExpires after this returns, and
  // only for TokenJoined.
  return AdmitAnswer{AdmitAnswer::Kind::TokenJoined, *registered, 0, grant->issuer, {}};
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
  // The role is read after dispatch() because the line may have moved the connection on. welcome()
  // and holdPending() make the same call, so leaveUnauthenticated can run more than once for a
  // connection.
  if (!c.dead && !signingIn(c.role)) leaveUnauthenticated(c);
}

// The role is the state of the connection and decides which messages are legal. A node goes from
// Fresh to Challenged (onHello), Admitting (admit), and then Control (welcome) or Pending
// (holdPending). A message that does not fit the role is counted as BadMessage and refused. The
// message is passed as non-const so that its parts can be moved out.
void ControlServer::dispatch(Conn& c, ClientMsg& m) {
  // In the two excluded roles a ping falls through to the switch and is refused there, since only
  // the sign-in answer is accepted at that point.
  if (kIs<PingMsg>(m) && c.role != Role::RelayChallenged && c.role != Role::ServerLinkChallenged) {
    if (c.role == Role::Fresh) {
      metrics_.refused(Refusal::BadMessage);
      refuse(c, "bad message: hello expected");
    } else {
      send(c, renderPong());
    }
    return;
  }
  // A pong is dropped without an answer in any role, even before a hello.
  if (kIs<PongMsg>(m)) return;
  switch (c.role) {
    case Role::Fresh:
      if (auto* h = std::get_if<HelloMsg>(&m)) {
        onHello(c, std::move(*h));
      } else if (auto* rh = std::get_if<RelayHelloMsg>(&m)) {
        onRelayHello(c, *rh);
      } else if (auto* sh = std::get_if<ServerHelloMsg>(&m)) {
        onServerHello(c, *sh);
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
    // Admitting is here because the store answers later: meanwhile the node may already send
    // endpoints, rotate or leave. Punch requests, peer list requests and rules-applied need
    // Control; in the other two roles they fail their condition, reach the last else and end in a
    // refusal.
    case Role::Admitting:
    case Role::Pending:
    case Role::Control:
      if (auto* e = std::get_if<EndpointsMsg>(&m)) {
        onEndpoints(c, std::move(e->endpoints));
      } else if (auto* p = std::get_if<PunchRequestMsg>(&m); p && c.role == Role::Control) {
        onPunchRequest(c, *p);
      } else if (kIs<PeersRequestMsg>(m) && c.role == Role::Control) {
        onPeersRequest(c);
      } else if (kIs<LeaveMsg>(m)) {
        onLeave(c);
      } else if (auto* ra = std::get_if<meshproto::RulesAppliedMsg>(&m);
                 ra && c.role == Role::Control) {
        onRulesApplied(c, ra->version);
      } else if (auto* r = std::get_if<RotateMsg>(&m)) {
        onRotate(c, *r);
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
    case Role::ServerLinkChallenged:
      if (auto* a = std::get_if<ServerAuthMsg>(&m)) {
        onServerAuth(c, *a);
      } else {
        metrics_.refused(Refusal::BadMessage);
        refuse(c, "bad message: server-auth expected");
      }
      return;
    case Role::RelayLink:
    case Role::Poke:
    case Role::ServerLinkDialled:  // their lines go to onServerLinkReply
    case Role::ServerLinkProving:
    case Role::ServerLink:
      metrics_.refused(Refusal::BadMessage);
      refuse(c, "bad message: unexpected message");
      return;
  }
}

// Checks the key and draws the nonce before anything is kept on the connection, so a refusal for
// either leaves c.hello and the role as they were.
void ControlServer::onHello(Conn& c, HelloMsg hello) {
  if (!isStrongEd25519Key(hello.nodeKey)) {
    metrics_.refused(Refusal::BadKey);
    refuse(c, "bad node key: not a usable Ed25519 public key");
    return;
  }
  auto nonce = randomHex(32);
  if (!nonce) {
    metrics_.refused(Refusal::Internal);
    refuse(c, clientText(nonce.error()));
    return;
  }
  namedKey(c, hello.nodeKey);
  hello.name = hostLabel(hello.name);
  // The endpoints are taken out so that the first list passes through onEndpoints like the list of
  // a later EndpointsMsg, instead of landing in c.hello as sent. c.hello has to be in place before
  // that call.
  std::vector<std::string> endpoints = std::move(hello.endpoints);
  c.hello = std::move(hello);
  onEndpoints(c, std::move(endpoints));
  // The nonce stays on the connection because onAuth() rebuilds the signed text from it. With the
  // role set to Challenged, the next message has to be the auth.
  c.nonceHex = std::move(*nonce);
  c.role = Role::Challenged;
  send(c, renderChallenge(c.nonceHex));
}

void ControlServer::onAuth(Conn& c, const AuthMsg& auth) {
  // The text is built from this connection's own nonce and the key named in its hello, not from
  // anything in the auth message, so a signature made for another nonce does not verify.
  std::string text = loginText(c.nonceHex, hexEncode(c.hello.nodeKey));
  if (!ed25519Verify(c.hello.nodeKey, text, auth.sig)) {
    metrics_.refused(Refusal::BadSignature);
    refuse(c, "bad signature: the node does not hold the private key of its node key");
    return;
  }
  admit(c);
}

// Asks the store about the node key (registering it when it brings a join
// key or an ID token); the connection waits for the answer in Admitting.
void ControlServer::admit(Conn& c) {
  // Must be set before the store call: admitted() looks the connection up with waiting(id,
  // Role::Admitting) and drops the answer when the role differs.
  c.role = Role::Admitting;
  NewNode node{c.hello.nodeKey, c.hello.name, c.hello.os};
  // A key that is all white space is no key.
  std::string secret = splitJoinKey(c.hello.authKey).secret;
  if (!secret.empty()) {
    // The form is checked here so that a malformed key is refused without a store call.
    if (auto form = checkJoinKey(c.hello.authKey); !form) {
      metrics_.refused(Refusal::JoinKeyRefused);
      refuse(c, form.error().message);
      return;
    }
  }
  // The store gets the digest, not the secret. The steps below take a non-empty digest as the sign
  // that a join key came, so an empty secret is not hashed.
  std::string digest = secret.empty() ? std::string() : sha256Hex(secret);
  // A join key goes first; the token is for a node that brings none.
  std::string token = digest.empty() ? std::move(c.hello.idToken) : std::string();
  c.hello.idToken.clear();  // the connection keeps no token
  std::uint64_t id = c.id;
  // The first function runs on a store worker, so it owns copies of its inputs and touches neither
  // the connection nor the server. The second gets the id rather than a reference, as the
  // connection may be gone by then. The order of checks matters: approved node, replaced key, join
  // key, ID token, and last pending or unknown.
  workers_->call<AdmitAnswer>(
      "admit",
      [node = std::move(node), digest = std::move(digest), token = std::move(token),
       keys = issuerKeys_,
       keyLife = options_.nodeKeyLife.count()](Store& store) -> Result<AdmitAnswer> {
        // The key's expiry; a new life when asked (or when it has none yet).
        auto expiry = [&](bool renew) -> Result<std::int64_t> {
          // Times are Unix seconds and 0 means no expiry. With a life of 3600 at time 1000, renew
          // stores and returns 4600; without renew a stored 4000 is returned as it is, and a
          // stored 0 also becomes 4600.
          if (keyLife == 0) {
            // Keys live forever now: one that had a life loses it.
            auto at = store.keyExpiry(node.nodeKey);
            if (!at) return at;
            if (*at != 0) {
              if (auto r = store.setKeyExpiry(node.nodeKey, 0); !r) {
                return std::unexpected(r.error());
              }
            }
            return 0;
          }
          if (!renew) {
            auto at = store.keyExpiry(node.nodeKey);
            // A stored expiry is returned even when it has passed, so that logging in alone does
            // not renew a key. A store error leaves by this line too.
            if (!at || *at != 0) return at;
          }
          std::int64_t at = unixNow() + keyLife;
          if (auto r = store.setKeyExpiry(node.nodeKey, at); !r) return std::unexpected(r.error());
          return at;
        };
        auto found = store.findByKey(node.nodeKey);
        if (!found) return std::unexpected(found.error());
        bool known = found->has_value();
        if (known && !(*found)->pending) {
          // A node that joined before and comes with a key (to pin the
          // server's new certificate through it, or to renew its expired
          // node key) still counts as its use.
          bool counted = false;
          if (!digest.empty()) {
            // If the store answers false, the node is not refused: the login goes on as if it had
            // brought no key, and expiry() does not renew.
            auto r = store.countJoinKeyUse(digest, (*found)->id);
            if (!r) return std::unexpected(r.error());
            counted = *r;
          }
          auto at = expiry(counted);
          if (!at) return std::unexpected(at.error());
          // The moment of expiry itself counts as expired. At time 1000, a key with expiry 1000 is
          // Expired, one with 1001 is Known, and one with 0 is Known for good.
          auto kind =
              *at != 0 && *at <= unixNow() ? AdmitAnswer::Kind::Expired : AdmitAnswer::Kind::Known;
          return AdmitAnswer{kind, **found, *at, {}, {}};
        }
        if (!known) {
          // A copy of a node's state folder from before its key rotated:
          // not a new node, even with a join key.
          auto replaced = store.keyReplaced(node.nodeKey);
          if (!replaced) return std::unexpected(replaced.error());
          if (*replaced) return AdmitAnswer{AdmitAnswer::Kind::Replaced, {}, 0, {}, {}};
        }
        // Reached by unknown nodes and by nodes still pending, so a waiting node that comes back
        // with a valid join key gets in without an approval.
        if (!digest.empty()) {
          auto registered = store.registerWithJoinKey(node, digest);
          if (!registered) return std::unexpected(registered.error());
          auto at = expiry(true);
          if (!at) return std::unexpected(at.error());
          return AdmitAnswer{AdmitAnswer::Kind::Joined, *registered, *at, {}, {}};
        }
        if (!token.empty()) {
          auto joined = joinWithIdToken(store, *keys, node, token);
          // Errors and refusals go back before expiry() runs, so no key life is written for a node
          // that was not registered.
          if (!joined || joined->kind != AdmitAnswer::Kind::TokenJoined) return joined;
          auto at = expiry(true);
          if (!at) return std::unexpected(at.error());
          joined->keyExpires = *at;
          return joined;
        }
        // Nothing is written for these last two kinds. Adding an unknown node is left to
        // addPending(), which first applies the rate limit per source.
        if (known) return AdmitAnswer{AdmitAnswer::Kind::Pending, **found, 0, {}, {}};
        return AdmitAnswer{AdmitAnswer::Kind::Unknown, {}, 0, {}, {}};
      },
      [this, id](Result<AdmitAnswer> answer) { admitted(id, std::move(answer)); });
}

void ControlServer::admitted(std::uint64_t connId, Result<AdmitAnswer> answer) {
  // Counted before the connection is looked up, because the store has registered the node or
  // refused the token whether or not the connection is still there.
  if (answer && answer->kind == AdmitAnswer::Kind::Joined) metrics_.joined(JoinKind::JoinKey);
  if (answer && answer->kind == AdmitAnswer::Kind::TokenJoined) metrics_.joined(JoinKind::IdToken);
  if (answer && answer->kind == AdmitAnswer::Kind::TokenRefused) {
    metrics_.tokenRefused(answer->refusal->check);
  }
  Conn* c = waiting(connId, Role::Admitting);
  if (c == nullptr) return;  // gone meanwhile: a registration stays, the node logs in again
  if (!answer) {
    // An error marked forClient is put down to the join key; any other counts as an internal
    // failure.
    metrics_.refused(answer.error().forClient ? Refusal::JoinKeyRefused : Refusal::Internal);
    refuse(*c, clientText(answer.error()));
    return;
  }
  // The record is empty for TokenRefused, Replaced and Unknown, so those cases must not use r.
  // Replaced therefore logs the name from the hello.
  const NodeRecord& r = answer->record;
  switch (answer->kind) {
    case AdmitAnswer::Kind::Known:
      welcome(*c, r, answer->keyExpires);
      return;
    case AdmitAnswer::Kind::Joined:
      logLine("node " + r.name + " (" + r.id + ") joined with a " +
              (r.ephemeral ? "join key for ephemeral nodes" : "join key"));
      welcome(*c, r, answer->keyExpires);
      return;
    case AdmitAnswer::Kind::Expired:
      logLine("node " + r.name + " (" + r.id + ") refused: its node key expired at " +
              rfc3339(answer->keyExpires));
      metrics_.refused(Refusal::KeyExpired);
      refuse(*c, nodeKeyExpiredText(answer->keyExpires));
      return;
    case AdmitAnswer::Kind::TokenJoined:
      logLine("node " + r.name + " (" + r.id + ") joined with an ID token of issuer " +
              answer->issuer + (r.ephemeral ? " (ephemeral)" : ""));
      welcome(*c, r, answer->keyExpires);
      return;
    case AdmitAnswer::Kind::TokenRefused:
      metrics_.refused(Refusal::IdTokenRefused);
      refuse(*c, answer->refusal->message);
      return;
    case AdmitAnswer::Kind::Replaced:
      logLine("node " + c->hello.name + " refused: it logs in with a key its node replaced");
      metrics_.refused(Refusal::KeyReplaced);
      refuse(*c, kNodeKeyReplacedText);
      return;
    case AdmitAnswer::Kind::Pending:
      holdPending(*c, r);
      return;
    case AdmitAnswer::Kind::Unknown:
      addPending(*c);
      return;
  }
}

void ControlServer::addPending(Conn& c) {
  // The rate is taken before any store work. A node that already waits comes back as Kind::Pending
  // and goes straight to holdPending(), so its reconnects use up nothing here.
  if (!pendingRates_.take(c.source, Clock::now())) {
    metrics_.refused(Refusal::RateLimited);
    refuse(c, "too many new nodes from this address; try again later");
    return;
  }
  NewNode node{c.hello.nodeKey, c.hello.name, c.hello.os};
  std::uint64_t id = c.id;
  // This is a second trip to the store with the role still Admitting, so the answer has to check
  // again that the connection is there and waiting.
  workers_->call<NodeRecord>(
      "add-pending",
      [node = std::move(node), limits = options_.pending](Store& store) {
        return store.addPending(node, limits);
      },
      [this, id](Result<NodeRecord> added) {
        Conn* w = waiting(id, Role::Admitting);
        if (w == nullptr) return;
        if (!added) {
          metrics_.refused(added.error().forClient ? Refusal::PendingFull : Refusal::Internal);
          refuse(*w, clientText(added.error()));
          return;
        }
        logLine("node " + added->name + " (" + added->id + ") from " + w->source +
                " waits for approval");
        holdPending(*w, *added);
      });
}

// Store answers arrive late, so they find their connection by id and by the role it had when the
// call was made. Null means it is gone, closing or has moved on, and the caller drops the answer.
Conn* ControlServer::waiting(std::uint64_t id, Role role) {
  Conn* c = find(id);
  if (c == nullptr || c->closing || c->role != role) return nullptr;
  return c;
}

void ControlServer::welcome(Conn& c, const NodeRecord& record,
                            std::optional<std::int64_t> keyExpires) {
  const std::string& key = record.nodeKey;
  // Without an expiry from the caller, a new life starts here. The login does not wait for the
  // write; if that fails, it is only logged.
  if (!keyExpires) {
    keyExpires = options_.nodeKeyLife.count() == 0 ? 0 : unixNow() + options_.nodeKeyLife.count();
    workers_->call<bool>(
        "set-key-expiry",
        [key, at = *keyExpires](Store& store) -> Result<bool> {
          if (auto r = store.setKeyExpiry(key, at); !r) return std::unexpected(r.error());
          return true;
        },
        [this, name = record.name](Result<bool> done) {
          if (!done)
            logLine("recording the key expiry of node " + name + ": " + done.error().message);
        });
  }
  // The map holds only keys that expire, so a 0 also has to remove an entry left from an earlier
  // life.
  if (*keyExpires != 0) {
    keyExpiries_[key] = *keyExpires;
  } else {
    keyExpiries_.erase(key);
  }
  // The id is compared so that the entry of another connection of the same node is left alone.
  if (auto it = pendingConns_.find(key); it != pendingConns_.end() && it->second == c.id) {
    pendingConns_.erase(it);
  }
  // On false the steps below are skipped: the node is not marked online by this connection and
  // gets no welcome.
  if (!replaceOnline(c, key)) return;
  leaveUnauthenticated(c);
  c.hello.name = record.name;
  c.role = Role::Control;
  c.lastPing = Clock::now();
  c.endpointsHeld = false;
  c.endpointsAt = c.lastPing;
  offlineSince_.erase(key);
  // The directory is filled before the welcome is rendered, because directory_.view(key) below
  // reads this entry.
  directory_.put(record);
  directory_.setEndpoints(key, c.hello.endpoints);
  directory_.setOnline(key, true);
  // Connection ids are stored rather than pointers, so users of the map go through find() and must
  // handle null.
  onlineConns_[key] = c.id;
  c.admittedRead = snapshotReads_;
  queueSession(key, true);
  peersDirty_ = true;
  c.peersWanted = true;  // the first list goes right after the welcome
  c.welcomeHeld = true;  // until its session is written (writeSessions)
  logLine("node " + record.name + " (" + record.id + ") online");
  logRefusedEndpoints(c);
  send(c, renderWelcome(directory_.view(key), options_.domain, options_.relayName, *keyExpires));
  if (directory_.policyOn()) {
    // Its rules before its first list (which comes with peersWanted).
    c.accessClass = directory_.classOf(key);
    c.rulesVersion = directory_.policyVersion();
    send(c, directory_.rulesLine(key));
  }
}

void ControlServer::holdPending(Conn& c, const NodeRecord& record) {
  const std::string& key = record.nodeKey;
  // A node key has one pending connection, and the newest wins. The comparison keeps a connection
  // that is already entered from being refused as its own predecessor.
  if (auto it = pendingConns_.find(key); it != pendingConns_.end() && it->second != c.id) {
    std::uint64_t old = it->second;
    pendingConns_.erase(it);
    if (Conn* o = find(old)) refuse(*o, "replaced by a newer connection of the same node");
  }
  leaveUnauthenticated(c);
  c.role = Role::Pending;
  c.lastPing = Clock::now();
  pendingConns_[key] = c.id;
  c.admittedRead = snapshotReads_;
  // The server's own paths are no business of a node that nobody approved.
  const std::string approve =
      options_.storeInPostgres
          ? "vesk-mesh-control approve --store URL " + record.id + " (URL: the server's store)"
          : "vesk-mesh-control approve --state DIR " + record.id +
                " (DIR: the server's state folder)";
  send(c, renderPending(record.id,
                        "this node waits for approval; on the control server run: " + approve));
}

// A node removed from the network: its control, pending and relay
// connections on this server end.
void ControlServer::cutOff(const std::string& key) {
  // The ids are collected first and closed afterwards, since closing can change the maps being
  // searched.
  std::vector<std::uint64_t> gone;
  refusedEndpointsLogged_.erase(key);
  if (auto it = onlineConns_.find(key); it != onlineConns_.end()) {
    gone.push_back(it->second);
    onlineConns_.erase(it);
  }
  if (auto it = pendingConns_.find(key); it != pendingConns_.end()) {
    gone.push_back(it->second);
    pendingConns_.erase(it);
  }
  // Unlike the two entries above, this one is not erased here: relayLinkClosed() needs to find it
  // to report the key as released to the other servers.
  if (auto it = relayLinks_.find(key); it != relayLinks_.end()) gone.push_back(it->second);
  // A relay connection enters relayLinks_ only after its signature is checked, so those still
  // being challenged are found by going through all connections.
  for (const auto& [id, c] : conns_) {
    if (c->role == Role::RelayChallenged && !c->dead && c->hello.nodeKey == key) {
      gone.push_back(id);
    }
  }
  for (std::uint64_t id : gone) {
    Conn* c = find(id);
    // An id may belong to a connection that has already ended.
    if (c == nullptr) continue;
    if (c->role == Role::RelayLink) {
      close(*c);  // no lines on a relay connection: just its end
    } else {
      if (c->role == Role::Control) logLine("node " + c->hello.name + " removed");
      metrics_.refused(Refusal::Removed);
      refuse(*c, "this node was removed from the network");
    }
  }
}

void ControlServer::onLeave(Conn& c) {
  // A leave is also legal in Admitting and Pending. If a store answer is still on its way,
  // waiting() discards it, but a registration made by then stays.
  if (c.role != Role::Control) {
    close(c);  // not on the network yet: nothing to tell anyone
    return;
  }
  const NodeRecord* r = directory_.record(c.hello.nodeKey);
  // Copied before close(), because r points into the directory and dropEphemeral() needs the
  // record after the connection has ended.
  std::optional<NodeRecord> ephemeral;
  if (r != nullptr && r->ephemeral) ephemeral = *r;
  logLine("node " + c.hello.name + " leaves");
  close(c);
  if (ephemeral) dropEphemeral(*ephemeral, "as it left");
}

}  // namespace control
