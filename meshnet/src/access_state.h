// What the network's access rules let this node and each of its peers do to
// each other, from the rules that the control server sent about this node.
//
// Until a rules line came, and while the network has no policy (version 0),
// everything is allowed. Once rules came, the node keeps the last ones it
// had until newer ones come: it never falls back to allowing everything.
// The matching itself is the protocol library's; a peer's ports are worked
// out once per change of the rules, of this node's tags or of the peer's
// record (PeerAccess), so that a stream costs a lookup.
//
// Not thread-safe: the node keeps it under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meshproto/access_policy.h"
#include "meshproto/control_messages.h"

namespace meshnet {

// The refusal that a peer hears, and that a dial reports.
inline constexpr char kNotAllowed[] = "not allowed by the network's access policy";

// Who may open which streams between this node and one peer.
struct PeerAccess {
  bool everything = true;  // no policy in force
  meshproto::PortSet in;   // ports of this node that the peer may open streams to
  meshproto::PortSet out;  // ports of the peer that this node may open streams to
  bool linked = true;      // some rule connects the two, either way

  bool allowsIn(int port) const { return everything || (valid(port) && in.contains(at(port))); }
  bool allowsOut(int port) const { return everything || (valid(port) && out.contains(at(port))); }
  // A peer that no rule connects with this node is left out of its list.
  bool visible() const { return everything || linked; }

 private:
  static bool valid(int port) { return port >= 1 && port <= 65535; }
  static std::uint16_t at(int port) { return static_cast<std::uint16_t>(port); }
};

class AccessState {
 public:
  // A rules line: version 0 without rules says the network has none. Lines
  // of an older version than the one in force, and "none" once rules were
  // in force, are ignored; false then (nothing changed).
  bool setRules(std::uint64_t version, std::optional<std::vector<meshproto::AccessRule>> rules);
  void setSelf(std::string name, std::vector<std::string> tags);

  PeerAccess forPeer(const meshproto::NodeInfo& peer) const;
  // The version in force (0: none).
  std::uint64_t version() const { return version_; }
  bool enforced() const { return rules_.has_value(); }

 private:
  std::uint64_t version_ = 0;
  std::optional<std::vector<meshproto::AccessRule>> rules_;
  std::string selfName_;
  std::vector<std::string> selfTags_;
};

// Says whether a refused stream from a peer to a port is to be logged: once
// per peer and port per minute. The table is bounded: full, it forgets what
// is a minute old (at most once a second), and while it stays full, new
// refusals go unlogged.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kEvery = std::chrono::minutes(1);
  static constexpr std::size_t kForgetAbove = 4096;

  bool shouldLog(const std::string& peerKeyHex, int port, Clock::time_point now);

 private:
  std::map<std::pair<std::string, int>, Clock::time_point> last_;
  Clock::time_point pruned_{};
};

}  // namespace meshnet
