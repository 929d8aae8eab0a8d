// What a node knows about its streams to one peer, shared by those streams
// and the status: when it last sent, and which path its session uses.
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

  void noteWrite() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    lastWriteNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                      std::memory_order_relaxed);
  }
};

}  // namespace meshnet
