// What a node knows about its streams to one peer, shared by those streams,
// the status and the metrics: when it last sent, which path its session
// uses, and the counters of its traffic and its direct paths.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace meshnet {

struct PeerStats {
  std::atomic<std::int64_t> lastWriteNs{0};  // system_clock nanoseconds; 0 = never
  std::mutex mu;
  std::string curAddr;  // direct endpoint of the session, when it is direct
  std::string relay;    // relay name when the session goes through the relay
  // Since when (system_clock ns) probes to the peer's endpoints went
  // unanswered, and to how many; 0 once a direct path answered.
  std::int64_t unansweredSinceNs = 0;
  std::size_t endpointsProbed = 0;

  // Stream bytes this node wrote to the peer and received from it.
  std::atomic<std::uint64_t> bytesSent{0};
  std::atomic<std::uint64_t> bytesReceived{0};
  std::atomic<std::int64_t> streamsOpen{0};
  // Rounds of probing the peer's direct endpoints (a new session's, each
  // retry from the relay, each punch the peer asked for), and the times a
  // session to the peer went onto a direct path.
  std::atomic<std::uint64_t> punchAttempts{0};
  std::atomic<std::uint64_t> punchSuccesses{0};
  std::atomic<std::int64_t> rttNs{0};  // the session's smoothed round trip; 0 = not known

  void noteWrite() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    lastWriteNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                      std::memory_order_relaxed);
  }
};

}  // namespace meshnet
