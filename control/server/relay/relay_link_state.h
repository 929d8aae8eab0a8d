// What the server keeps for one node's datagram relay connection: the
// decoder of the frames it sends and the peers it relays to, with the time
// of each pair's last frame. The number of pairs is bounded; a pair idle
// past the limit may be forgotten to make room. Used from the event loop's
// thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "meshproto/relay_frames.h"

namespace control {

class RelayLinkState {
 public:
  using Clock = std::chrono::steady_clock;

  RelayLinkState(std::size_t maxPairs, Clock::duration idleLimit)
      : maxPairs_(maxPairs), idleLimit_(idleLimit) {}

  meshproto::RelayFrameDecoder decoder;

  // Notes a frame to `peer`; false when it is a new pair and the cap is
  // reached even after forgetting idle pairs.
  bool admitPair(const std::string& peer, Clock::time_point now);
  // Forgets pairs idle past the limit.
  void forgetIdle(Clock::time_point now);
  [[nodiscard]] std::size_t pairs() const { return lastFrame_.size(); }

 private:
  std::size_t maxPairs_;
  Clock::duration idleLimit_;
  std::unordered_map<std::string, Clock::time_point> lastFrame_;  // by peer key
};

}  // namespace control
