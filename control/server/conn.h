// One client connection of the control server and what the server knows
// about it. Owned by the server; used from the event loop's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "control/base/stream.h"
#include "control/server/message.h"
#include "control/server/out_queue.h"
#include "control/server/relay/relay_link_state.h"
#include "control/server/relay/relay_peer_link.h"

namespace control {

using Clock = std::chrono::steady_clock;

enum class Role {
  Fresh,            // nothing read yet: a hello or a relay-hello comes first
  RelayChallenged,  // relay-hello read, challenge sent, waiting for relay-auth
  RelayLink,        // a signed-in datagram relay connection: frames, no more lines
  Challenged,       // hello read, challenge sent, waiting for auth
  Admitting,        // signed; waiting for the store's answer on the node key
  Pending,          // logged in, held for an operator's approval
  Control,          // a welcomed node's control connection
  Poke,             // a short command telling the server that the store changed
  // Links with the network's other servers (server_relay_peer.cpp).
  ServerLinkChallenged,  // server-hello read, challenge sent, waiting for server-auth
  ServerLinkDialled,     // dialled by this server: connecting or waiting for the challenge
  ServerLinkProving,     // dialled, server-auth sent, waiting for server-ok
  ServerLink,            // signed in both ways: frames, no more lines
};

// Not signed in yet: held to the login deadline and counted against its
// source's cap of unauthenticated connections.
[[nodiscard]] constexpr bool signingIn(Role role) {
  return role == Role::Fresh || role == Role::Challenged || role == Role::Admitting ||
         role == Role::RelayChallenged || role == Role::ServerLinkChallenged ||
         role == Role::ServerLinkDialled || role == Role::ServerLinkProving;
}

struct Conn {
  std::uint64_t id = 0;
  std::unique_ptr<Stream> stream;
  Role role = Role::Fresh;
  std::string source;            // the source address as SourceCounts and SourceRates key it
  bool unauthenticated = false;  // counted as not logged in for its source
  Clock::time_point acceptedAt;  // the login deadline runs from here

  std::string in;  // bytes read and not yet used
  OutQueue out;
  std::uint32_t events = 0;  // the interest registered with epoll

  Clock::time_point lastHeard;
  Clock::time_point lastPing;
  Clock::time_point lastDrain;  // when a backlog of queued bytes last moved
  bool closing = false;         // refused: write what is queued, then close
  Clock::time_point closeBy;
  bool dead = false;  // closed; destroyed after the current batch of events

  // Login.
  HelloMsg hello;
  std::string nonceHex;
  bool rotating = false;           // a rotate of its node key is in the store's hands
  bool peersWanted = false;        // a fresh peer list is due once the queue drains
  std::uint64_t peersVersion = 0;  // the directory version of the last list queued
  std::size_t listBytes = 0;       // bytes of that list while it is queued
  // The session batch that carries this connection's online session to the
  // store; 0 while none was given.
  std::uint64_t sessionBatch = 0;
  // The welcome and what follows it wait in `out` until that batch is
  // written, so that a welcomed node is online in the store for every reader.
  bool welcomeHeld = false;
  // The number of the newest whole-store read that had started when this
  // connection was welcomed, held pending or signed in as a relay: a read
  // that started before knows nothing of it.
  std::uint64_t admittedRead = 0;
  // Peer-list deltas (hello.deltas): the number of the last delta queued
  // (or of the full list), and whether a full list went on this connection
  // and none is asked for again.
  std::uint64_t peersSeq = 0;
  bool listed = false;
  // Under an access policy: the class its list was made for, the policy
  // version of the last rules line queued, and the version it applied.
  std::string accessClass;
  std::int64_t rulesVersion = 0;
  std::uint64_t rulesApplied = 0;

  // Endpoint updates: applied at most once per interval, the newest held.
  Clock::time_point endpointsAt{};  // when an update was last applied
  bool endpointsHeld = false;       // hello.endpoints has an update not yet applied
  std::string refusedEndpoints;     // the latest dropped ones, until the node's are logged

  // Datagram relay.
  std::unique_ptr<RelayLinkState> relayLink;
  // A link with another server.
  std::unique_ptr<RelayPeerLink> peerLink;
};

}  // namespace control
