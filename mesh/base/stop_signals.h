// The stop condition of `up`: raised by the first SIGINT or SIGTERM.
//
// blockStopSignals() must run on the main thread before any other thread is
// started, so that every thread inherits the blocked signals and only the
// catching thread receives them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <stop_token>

namespace mesh {

void blockStopSignals();

class StopSignals {
 public:
  // Starts catching: the first SIGINT or SIGTERM raises `source`; later ones
  // are absorbed until stopCatching().
  explicit StopSignals(std::stop_source source);
  ~StopSignals() { stopCatching(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Ends the catching thread and gives the signals their default action back.
  void stopCatching();

 private:
  std::stop_source source_;
  std::atomic<bool> quitting_{false};
  pthread_t thread_{};
  bool running_ = false;
};

}  // namespace mesh
