// What the server keeps for one link with another server of its network,
// dialled by either side: the sign-in's transcript, the frame decoder, the
// frames queued before the sign-in finished, and when frames last went
// either way (an idle link is closed). Used from the event loop's thread
// only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "meshproto/server_link.h"

namespace control {

struct RelayPeerLink {
  using Clock = std::chrono::steady_clock;

  // Frame bytes queued before the sign-in finished, at most.
  static constexpr std::size_t kMaxHeldBytes = 1024 * 1024;

  bool dialled = false;          // this server dialled it
  bool connecting = false;       // the TCP connection is not up yet
  bool closedOnPurpose = false;  // idle, or the other of two links: no failure
  std::string peerId;            // the other server's id (for a dialled link, the one asked for)
  meshproto::ServerLinkTranscript transcript;
  meshproto::ServerLinkFrameDecoder decoder;
  Clock::time_point lastFrame;
  std::string held;  // frames for the peer until the sign-in finished
  // Not-here notices sent, by node key: at most one a second per node.
  std::unordered_map<std::string, Clock::time_point> noticed;

  // Queues frames until the sign-in finishes; false when over the cap.
  bool hold(const std::string& frames) {
    if (held.size() + frames.size() > kMaxHeldBytes) return false;
    held += frames;
    return true;
  }
  // Whether a not-here notice for the node may go now (and notes it).
  bool mayNotice(const std::string& nodeKey, Clock::time_point now) {
    auto [it, fresh] = noticed.try_emplace(nodeKey, now);
    if (!fresh && now - it->second < std::chrono::seconds(1)) return false;
    it->second = now;
    return true;
  }
};

}  // namespace control
