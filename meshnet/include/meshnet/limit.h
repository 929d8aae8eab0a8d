// A cancellable time limit: an operation given a Limit gives up with an error
// when the deadline passes or the stop token is raised, whichever comes first.
#pragma once

#include <chrono>
#include <stop_token>

namespace meshnet {

struct Limit {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;  // may be a token that can never stop

  static Limit after(std::chrono::steady_clock::duration d, std::stop_token s = {}) {
    return Limit{std::chrono::steady_clock::now() + d, std::move(s)};
  }
  bool expired() const {
    return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline;
  }
};

}  // namespace meshnet
