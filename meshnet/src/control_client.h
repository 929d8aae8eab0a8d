// The node's side of the control connection: log in (or register with a join
// key, or wait for approval), keep the peer list up to date, answer
// keep-alives and punch requests, send this node's punch requests, and
// reconnect with backoff when the connection is lost.
//
// The peer list: full lists (put together first when they come in parts)
// and the deltas after them that the hello asks for. Each change is applied
// to the list; the whole list goes to onPeers once the lines already read
// are handled, and after the first list at most every 250 ms (2 ms per peer
// for long lists, up to 5 s; a punch request brings it at once), so a burst
// of deltas costs one onPeers. On a gap in the deltas' numbers the list
// stays as it is and the full one is asked for. A list of more peers than
// the bound (limitPeers()) ends the connection with an error that says so,
// and the client tries again later.
//
// The access rules that concern this node come as whole sets (a rules line,
// numbered as a delta to nodes of "deltas"), and the node's own tags with
// its welcome and with the peer records about itself; both reach the node
// through onAccess, right before the peer list they came with, and the
// client then tells the server the rules' version it applied
// (rules-applied).
//
// A control host with several addresses is several servers of one network:
// the first connection starts at one of them picked at random (so nodes
// spread over the servers), each later one at the address after the one used
// last, so that a node whose server went away tries another server first.
//
// start() runs the first login on the caller's thread; after it the client
// runs on a thread of its own until stop(). requestPunch() and
// serverUdpEndpoint() may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "control_link.h"
#include "control_notices.h"
#include "identity.h"
#include "meshnet/limit.h"
#include "meshnet/node.h"
#include "meshproto/result.h"
#include "peer_book.h"
#include "wire.h"

namespace meshnet {

// A change of the access rules or of this node's own tags (each set when it
// changed).
struct AccessUpdate {
  struct Rules {
    std::uint64_t version = 0;
    std::optional<std::vector<meshproto::AccessRule>> rules;  // none: the network has no policy
  };
  std::optional<Rules> rules;
  std::optional<std::vector<std::string>> selfTags;
};

// What the client tells the node.
struct ControlEvents {
  virtual ~ControlEvents() = default;
  virtual void onWelcome(const wire::NodeInfo& self, const std::string& domain,
                         const std::string& relayName) = 0;
  virtual void onPeers(const PeerList& peers) = 0;
  // New access rules or own tags; peersFollow: onPeers comes right after
  // (with the list they came with), so the node may apply both at once.
  // Gives the version of the rules the node enforces now, which the client
  // confirms to the server.
  virtual std::uint64_t onAccess(const AccessUpdate& update, bool peersFollow) {
    (void)peersFollow;
    return update.rules ? update.rules->version : 0;
  }
  virtual void onPending(const std::string& id, const std::string& message) = 0;
  // A peer wants a direct path to this node: probe these endpoints of it.
  // Called on the client's thread.
  virtual void onPunch(const PublicKey& peer, std::vector<std::string> endpoints) {
    (void)peer;
    (void)endpoints;
  }
  virtual void onOnline(bool online) = 0;
  // A connection reached the control server at this address (before its
  // login). Called on the thread of start() or the client's.
  virtual void onServerAddress(const net::SockAddr& addr) { (void)addr; }
  // The node was removed from the network; the client stops reconnecting.
  virtual void onRemoved(const std::string& message) = 0;
  virtual std::vector<std::string> endpoints() = 0;
  // Key rotation: a new key for this node, kept as pending (on disk) until
  // the control server confirms it.
  virtual meshproto::Result<Identity> newPendingKey() {
    return meshproto::fail("this node does not rotate its key");
  }
  // The server has this node under the pending key now: it is the node's
  // key from here on (new logins, sessions and relay sign-ins). Called on
  // the client's thread (or start()'s).
  virtual void keyRotated(const Identity& key) { (void)key; }
  virtual void log(const std::string& line) = 0;
  // A line for the node's user (control_notices.h).
  virtual void notice(const std::string& line) = 0;
};

class ControlClient {
 public:
  ControlClient(ControlURL url, CtxPtr tlsCtx, Identity id, std::string hostName,
                std::string authKey, ControlEvents& events);
  ~ControlClient();

  // "IP:PORT"s to reach the control server at instead of looking up the
  // URL's host; https still checks the URL's host. Before start().
  void useAddresses(std::vector<std::string> ipPorts) { given_ = std::move(ipPorts); }
  // The most peers a list may hold (Config::maxPeers). Before start().
  void limitPeers(std::size_t most) { maxPeers_ = most; }
  // An ID token to join with when the server does not know the node's key
  // (Config::idToken); dropped once the node is welcomed. Before start().
  void useIdToken(std::string token) { idToken_ = std::move(token); }

  // Connects and logs in under the limit; returns once the node is welcomed
  // and has its first peer list, then keeps running in the background.
  meshproto::Result<> start(const Limit& limit);
  void stop();

  // Asks the server to tell the peer that this node wants a direct path to
  // it. Never blocks: queued for the client's thread (a few at most; more,
  // or requests while the connection is down, are dropped).
  void requestPunch(const PublicKey& peer);
  // Where the control server's UDP port is, "IP:PORT" ("[IPv6]:PORT"): the
  // address of the server of the last connection (the control URL's host
  // and port before the first).
  std::optional<std::string> serverUdpEndpoint() const;

  // Punch requests queued at most.
  static constexpr std::size_t kMaxQueuedPunches = 16;

  // A pending key found at start (a rotation a crash cut short): the login
  // tells whether the server has the node under it already (the current key
  // is refused as replaced) or not (the rotation is tried again). Before
  // start().
  void holdPendingKey(Identity key) { pending_ = std::move(key); }

  // For tests: the next n peer-list deltas are dropped as if lost on the way.
  void dropDeltas(std::size_t n) { deltasToDrop_ = n; }

 private:
  // Opens a connection, starting with the address after the one used last.
  meshproto::Result<std::unique_ptr<Stream>> dial(const Limit& limit);
  meshproto::Result<> login(Stream& s, LineReader& r, const Limit& limit);
  meshproto::Result<> handle(const std::string& line, Stream& s, const Limit& limit);
  meshproto::Result<> sendPunches(Stream& s, const Limit& limit);
  // Applies a delta numbered seq (changed: the record; else the id of the
  // node gone), or asks for the full list when one was missed.
  meshproto::Result<> applyDelta(std::uint64_t seq, const wire::NodeInfo* changed,
                                 const std::string& goneId, Stream& s, const Limit& limit);
  // Where a numbered delta stands against the list's number: the next one
  // (seq_ moves on), an old one or one of a list that is being replaced, or
  // one after a gap (the full list is asked for).
  enum class DeltaOrder { Next, Old, Gap };
  meshproto::Result<DeltaOrder> orderDelta(std::uint64_t seq, Stream& s, const Limit& limit);
  // Hands the access change and the list to onAccess and onPeers when they
  // changed since the last time.
  void deliverPeers();
  std::chrono::steady_clock::time_point nextDelivery() const;
  // Takes the tags of a record of this node's own when they are new.
  void noteSelfTags(const std::vector<std::string>& tags);
  std::optional<std::vector<std::string>> selfTagsSeen_;
  bool undelivered() const { return peersChanged_ || access_.rules || access_.selfTags; }
  // Tells the server the rules' version the node applied, once per change.
  meshproto::Result<> sendApplied(Stream& s, const Limit& limit);
  [[nodiscard]] meshproto::Result<> checkPeerCount(std::size_t count) const;
  void run(std::stop_token stop);
  // Serves a logged-in connection until it ends; why it ended ("" on stop).
  std::string serve(Stream& s, LineReader& r, std::stop_token stop);
  // How long to wait before the next connection, after one ended for `why`.
  std::chrono::milliseconds afterLoss(const std::string& why);
  void setCurrent(Stream* s);
  // Key rotation: when the next one is due after the key's expiry (0: none)
  // became known; sending one; the server's confirmation.
  void scheduleRotation(std::int64_t keyExpires);
  meshproto::Result<> sendRotate(Stream& s, const Limit& limit);
  void rotated(std::int64_t keyExpires);
  // A login refused because the server moved this node to the pending key:
  // that key is the node's now. False when there was no pending key.
  bool takePendingKey();
  void setServing(bool serving);
  // stop() asked the serving connection to say that this node leaves.
  [[nodiscard]] bool leaving() const;

  ControlURL url_;
  CtxPtr ctx_;
  Identity id_;
  std::string hostName_;
  std::string authKey_;
  std::string idToken_;
  ControlEvents& ev_;
  std::vector<std::string> given_;
  std::size_t firstPick_;  // where the first connection starts among several addresses
  std::vector<std::string> sentEndpoints_;
  bool welcomed_ = false;
  bool gotPeers_ = false;
  std::string pendingId_;
  PeerBook peers_;             // the list as the last message left it
  bool peersChanged_ = false;  // ... and onPeers has not had it yet
  std::chrono::steady_clock::time_point lastDelivered_{};
  AccessUpdate access_;                     // changes onAccess has not had yet
  std::optional<std::uint64_t> toConfirm_;  // a version applied and not yet confirmed
  std::vector<wire::NodeInfo> parts_;       // the parts of a list so far
  std::size_t maxPeers_ = kDefaultMaxPeers;
  std::optional<std::uint64_t> seq_;  // its delta number; none: no numbered list
  bool askedFull_ = false;            // a full list was asked for and has not come
  std::atomic<std::size_t> deltasToDrop_{0};
  std::string selfId_;               // this node's id, from the welcome
  std::optional<Identity> pending_;  // the new key of a rotation not confirmed yet
  bool rotateSent_ = false;          // ... and the rotate went on this connection
  bool replaced_ = false;            // the login's key was replaced by a newer one
  std::chrono::steady_clock::time_point rotateAt_ = std::chrono::steady_clock::time_point::max();
  bool removed_ = false;  // the server said this node was removed
  std::string inUse_;     // ... that another computer uses this node's key (its words)
  std::chrono::seconds clashWait_{0};
  ControlNotices notices_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Stream* current_ = nullptr;            // the live connection, closed by stop()
  std::optional<net::SockAddr> server_;  // the address of the last connection
  bool serving_ = false;                 // current_ is past login: a punch request may wake it
  bool leaving_ = false;                 // stop() waits for serve() to send the leave line
  std::deque<PublicKey> punches_;
  std::unique_ptr<Stream> first_;
  std::unique_ptr<LineReader> firstReader_;
  std::jthread thread_;
  std::stop_source stopSrc_;
};

}  // namespace meshnet
