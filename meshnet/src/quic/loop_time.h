// The loop's clock for a deadline of the steady clock.
#pragma once

#include <chrono>

#include "quic_conn.h"

namespace meshnet::quic {

inline Timestamp loopTimeOf(std::chrono::steady_clock::time_point t) {
  using Clock = std::chrono::steady_clock;
  if (t == Clock::time_point::max()) return kNever;
  const auto now = Clock::now();
  if (t <= now) return nowTs();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - now).count();
  return nowTs() + static_cast<Timestamp>(ns);
}

}  // namespace meshnet::quic
