// Where this server sends relay frames for nodes whose relay connection
// another server of the network holds: the holders it has asked the store
// about (each answer used for a short while), the frames that wait for an
// answer, the one link it keeps to each other server, and the backoff of
// dialling a server whose link failed. Only bookkeeping: the server makes
// the store calls and the connections. Used from the event loop's thread
// only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "control/store/store.h"

namespace control {

struct RelayPeerTiming {
  using Clock = std::chrono::steady_clock;
  Clock::duration holderFor = std::chrono::seconds(5);          // a holder answer is used this long
  Clock::duration nobodyFor = std::chrono::seconds(1);          // "nobody holds it" this long
  Clock::duration retryFirst = std::chrono::milliseconds(250);  // then doubling
  Clock::duration retryMax = std::chrono::seconds(8);
};

class RelayPeers {
 public:
  using Clock = std::chrono::steady_clock;

  // Frame bytes that wait for one destination's answer, at most.
  static constexpr std::size_t kHeldPerDestination = 64 * 1024;
  // Destinations whose answer is awaited at once, at most.
  static constexpr std::size_t kMaxAsking = 1024;

  RelayPeers() = default;
  explicit RelayPeers(RelayPeerTiming timing) : timing_(timing) {}

  // What to do with a frame for a node this server does not hold.
  struct Route {
    enum class Kind {
      Drop,  // nobody holds it, too many questions, or its server's link rests after a failure
      Wait,  // the frame waits for the store's answer
      Send,  // over the link `link`, or, when 0, a link to `server` that the caller makes
    } kind = Kind::Drop;
    std::uint64_t link = 0;
    ServerInfo server;
    // The caller asks the store who holds the node and brings the answer.
    // An answer past its time is still used until the new one is there, so
    // frames of a busy pair keep going.
    bool ask = false;
  };
  // Where a frame for `to` goes now.
  Route route(const std::string& to, Clock::time_point now);
  // Keeps a frame that route() said waits (up to kHeldPerDestination).
  void hold(const std::string& to, std::string frame);
  // The store's answer for `to`; gives the frames that waited for it.
  std::vector<std::string> answered(const std::string& to, const std::optional<ServerInfo>& holder,
                                    Clock::time_point now);
  // The holder known for `to` (after answered()); none when nobody holds it.
  [[nodiscard]] std::optional<ServerInfo> holder(const std::string& to) const;
  // Forgets what was known of `to`: its relay connection is not where it was.
  void forget(const std::string& to);

  // The links. A link is up once signed in; two links with one server (both
  // dialled at once) leave the one dialled by the smaller server id.
  void dialling(const std::string& serverId, std::uint64_t link);
  // Records a signed-in link; gives the id of a link it displaces (to
  // close), or 0. `keep` is false when this link is the one to close.
  std::uint64_t up(const std::string& serverId, std::uint64_t link, bool dialledBySmaller,
                   bool& keep);
  // A link ended; `failed` when it never signed in or broke (the server
  // rests before dialling again, and where its nodes are is asked anew).
  void down(const std::string& serverId, std::uint64_t link, bool failed, Clock::time_point now);
  // The signed-in link to the server, or 0.
  [[nodiscard]] std::uint64_t link(const std::string& serverId) const;
  // A link to the server that is being dialled or signing in, or 0.
  [[nodiscard]] std::uint64_t pendingLink(const std::string& serverId) const;

  // Drops answers past their time.
  void prune(Clock::time_point now);

 private:
  struct Known {
    bool asked = false;  // an answer is awaited
    std::optional<ServerInfo> holder;
    Clock::time_point until{};
    std::vector<std::string> held;  // frames waiting for the answer
    std::size_t heldBytes = 0;
  };
  struct Server {
    std::uint64_t link = 0;     // signed in
    std::uint64_t pending = 0;  // dialled, not signed in yet
    bool linkDialledBySmaller = false;
    Clock::duration backoff{};
    Clock::time_point restUntil{};
  };

  RelayPeerTiming timing_;
  std::unordered_map<std::string, Known> known_;     // by node key
  std::unordered_map<std::string, Server> servers_;  // by server id
  std::size_t asking_ = 0;
};

}  // namespace control
