// A node of the mesh network that runs inside the process.
//
// Configure it, bring it up through the control server, then listen on and
// dial TCP ports over the mesh. Every operation is safe to call from many
// threads at once. The library never prints: it reports through the two log
// sinks of its configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "meshnet/conn.h"
#include "meshnet/limit.h"
#include "meshnet/loop.h"
#include "meshproto/result.h"

namespace meshnet {

using LogSink = std::function<void(const std::string& line)>;

inline constexpr std::size_t kDefaultMaxPeers = 100'000;

struct Config {
  std::string stateDir;    // keys and what the node learned; made 0700 if missing
  std::string hostName;    // the name asked for on the network
  std::string controlURL;  // https://HOST:PORT or http://HOST:PORT
  // "IP:PORT"s to reach the control server at instead of the addresses of
  // the URL's host (https still checks the certificate against that host).
  // Empty looks the host up: every address it has is a server of the
  // network, tried in turn.
  std::vector<std::string> controlAddrs;
  std::string authKey;  // one-use join key; may be empty
  // A signed ID token of an issuer the network trusts, sent in place of a
  // join key when the server does not know the node's key (never logged,
  // never kept). May be empty.
  std::string idToken;
  // The SHA-256 fingerprint (64 hex digits, any case) of the control
  // server's own certificate, to pin it without a join key that carries it
  // (VESK_MESH_CONTROL_PIN); a join key's fingerprint goes first. Kept in
  // the state folder once the server answered. May be empty.
  std::string controlPin;
  LogSink userLog;  // notices for people (e.g. how to approve this node)
  LogSink libLog;   // the library's running log; may be empty
  // UDP port of the node's peer sessions (IPv4 and IPv6); 0 picks a free
  // one. A fixed port lets a firewall open it.
  int udpPort = 0;
  // The addresses (IP literals) that peers are told to reach this node at,
  // with its port. Empty offers every interface address of the computer; a
  // test of several nodes on one computer gives {"127.0.0.1"} so that no
  // traffic leaves loopback.
  std::vector<std::string> endpointAddrs;
  // How long a new session probes the peer's direct endpoints before it
  // starts on the relay, and, while it is on the relay, how often the direct
  // paths are probed again (the first that answers takes the session over,
  // streams and all).
  std::chrono::milliseconds directTimeout{1500};
  std::chrono::milliseconds directRetry{30000};
  // Event loops that carry the peer sessions and the connections on them
  // (1 to 64): each loop owns the sessions of some peers, with their
  // streams and the sockets bridged to those.
  int loops = 1;
  // The largest peer list the node takes: a control server that lists more
  // other nodes than this is left with the error "control server: the peer
  // list holds more nodes than this node takes (maxPeers N)", and tried
  // again later. The node's memory grows with its list, a few KiB a peer.
  std::size_t maxPeers = kDefaultMaxPeers;
};

// One computer as the node sees it.
struct PeerStatus {
  std::string hostName;
  std::string dnsName;  // full, ending in "."
  std::string os;       // operating system name, e.g. "linux"
  bool online = false;
  std::vector<std::string> addrs;  // mesh addresses in text form, IPv4 first
  std::string curAddr;             // direct endpoint "IP:PORT" of the last stream, or empty
  std::string relay;               // relay name when the last stream went through it, or empty
  std::chrono::system_clock::time_point lastWrite{};  // epoch when never
  std::string publicKey;                              // hex of the node key
  std::string id;                                     // the control server's ID of the node
  std::vector<std::string> endpoints;  // "IP:PORT" where it takes peer streams directly
};

struct Status {
  std::string backendState;  // NoState, NeedsLogin, NeedsApproval, Starting, Running, Stopped
  bool hasSelf = false;
  PeerStatus self;
  std::vector<PeerStatus> peers;
};

// One round trip to a peer over its session: a signed probe on the path the
// session uses, answered by the peer.
struct PingReply {
  bool answered = false;
  bool relay = false;  // the path was the relay
  std::string via;     // "IP:PORT" of the direct path, or the relay's name
  double ms = 0;
};

// What this computer's network does, and why each peer's path is what it is.
struct NetCheck {
  bool udp = false;               // the control server's UDP port answered
  double udpMs = 0;               // its round trip
  std::string seen;               // this computer's public endpoint as the server saw it
  std::string seenByMappingPort;  // as its second UDP port saw it; empty without an answer
  // "same": one public port for every destination; "varies": a new one per
  // destination; "unknown": no answer from one of the two ports.
  std::string mapping = "unknown";
  std::vector<std::string> ipv6;  // this computer's IPv6 endpoints
  std::string relayName;
  bool relayConnected = false;
  bool relayAnswered = false;  // a round trip through the relay to relayPeer came back
  double relayMs = 0;
  std::string relayPeer;
  struct Peer {
    std::string name, addr;
    bool online = false;
    PingReply ping;   // over the session's path
    std::string why;  // when the path is not direct: why not, in words
  };
  std::vector<Peer> peers;
};

// One peer's figures for the node's metrics.
struct PeerMetrics {
  std::string hostName;
  std::string path;                 // "direct", "relay", or "" before any session
  std::chrono::nanoseconds rtt{0};  // the session's smoothed round trip; 0 when not known
  std::uint64_t bytesSent = 0, bytesReceived = 0;  // stream bytes, both directions
  std::int64_t streamsOpen = 0;
  std::uint64_t punchAttempts = 0, punchSuccesses = 0;  // direct-path rounds, and won
};

// Streams that peers opened and the node refused, by reason.
struct RefusedStreams {
  std::uint64_t malformed = 0;    // the stream's request line did not parse
  std::uint64_t unknownPeer = 0;  // from a key that is no peer of the list
  std::uint64_t noListener = 0;   // to a port nobody listens on
  std::uint64_t backlog = 0;      // the listener's queue was full
};

struct Metrics {
  std::string backendState;    // as Status has it
  bool controlOnline = false;  // logged in on the control server now
  std::vector<PeerMetrics> peers;
  RefusedStreams refused;
};

class Node {
 public:
  explicit Node(Config config);
  ~Node();  // closes
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Joins and returns the status once the node runs; waits for approval when
  // the control server holds the node as pending (one line on userLog says
  // how to approve it), until the limit ends it. Fails on a key file that
  // cannot be read (it is left alone), an unreachable or untrusted control
  // server, a refused join key, the limit or its stop. Once up, the node
  // keeps running when the control server goes away: it reconnects with
  // backoff, and peers it knows stay reachable meanwhile.
  meshproto::Result<Status> up(const Limit& limit);
  // Takes the state folder (made if missing) and its lock, as up() does
  // first, for a program that opens other resources before it joins: a
  // folder in use by another node fails here with up()'s message. The lock
  // is held until the node is closed.
  meshproto::Result<> holdState();
  // network "tcp", address ":PORT" (1 to 65535), after up. Fails when the
  // port is taken ("address already in use").
  meshproto::Result<ListenerPtr> listen(const std::string& network, const std::string& address);
  // network "tcp", address "IP:PORT" (IPv6 in brackets) of a peer's mesh
  // address (or this node's own). Errors read "dial tcp ADDR: WHY": "no route
  // to host" at once for an address no peer owns (a peer that the access
  // rules hide included), "not allowed by the network's access policy" at
  // once when the rules do not let this node reach that port (and from the
  // peer, should its rules say so), "connection refused" when the peer
  // listens on no such port, or why neither the direct paths nor the relay
  // could be used. The limit bounds the whole dial. A stream that a later
  // change of the rules no longer allows is aborted on both sides (its
  // reads and writes fail).
  meshproto::Result<ConnPtr> dial(const Limit& limit, const std::string& network,
                                  const std::string& address);
  // One round trip to the peer (or this node) that owns a mesh address,
  // over its session (made as a dial makes it); answered == false when no
  // reply came within the limit. Fails with "no route to host" for an
  // address no peer owns.
  meshproto::Result<PingReply> ping(const Limit& limit, const std::string& meshAddr);
  // Probes the control server's two UDP ports, the relay and every online
  // peer at once; within the limit (a few seconds do).
  meshproto::Result<NetCheck> netcheck(const Limit& limit);
  // On the node's event loops (meshnet/loop.h), after up. Each takes what it
  // is given in every case (a failure closes it).
  //
  // Joins the socket fd to the mesh stream (one that dial or a listener of
  // this node gave) until both directions have ended.
  void bridge(int fd, ConnPtr stream, BridgeOptions options);
  // Dials as dial() does, without waiting: `done` gets the stream or the
  // error, on the loop that called (or the stream's), by the deadline at
  // the latest.
  void dialOnLoop(std::chrono::steady_clock::time_point deadline, const std::string& address,
                  DialDone done);
  // A port whose streams go to onStream on their loops, as they come, instead
  // of to accept() (which fails at once). Closing the listener closes the
  // port.
  meshproto::Result<ListenerPtr> listenOnLoop(const std::string& network,
                                              const std::string& address,
                                              std::function<void(ConnPtr stream)> onStream);
  // Serves the listening socket as a doorway until the node is closed (the
  // node closes it then).
  meshproto::Result<> serveDoor(int listenFd, DoorSettings settings);

  // A snapshot; peers in the order of the control server's list.
  meshproto::Result<Status> status(const Limit& limit);
  // The counters, without the rest of the status.
  Metrics metrics();
  // The first mesh address of the first peer (in list order) for which
  // `match(hostName, dnsName)` holds, or "" when none does; cheap next to
  // status(). `match` runs under the node's lock: it must not call the node.
  std::string findPeer(
      const std::function<bool(const std::string& hostName, const std::string& dnsName)>& match);
  // Leaves, stops accepting, ends all streams. Idempotent.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace meshnet
