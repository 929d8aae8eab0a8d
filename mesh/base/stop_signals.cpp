/*
 * Turns SIGINT and SIGTERM into a stop request by means of a thread that waits for them with
 * sigwait(), so no code runs in a signal handler.
 */
#include "mesh/base/stop_signals.h"

#include <csignal>

namespace mesh {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::stop_source source) : source_(std::move(source)) {
  blockStopSignals();
  running_ = pthread_create(
                 &thread_, nullptr,
                 [](void* arg) -> void* {
                   auto* self = static_cast<StopSignals*>(arg);
                   sigset_t set = stopSet();
                   for (;;) {
                     int sig = 0;
                     if (sigwait(&set, &sig) != 0) continue;
                     if (self->quitting_) return nullptr;
                     self->source_.request_stop();
                   }
                 },
                 this) == 0;
}

void StopSignals::stopCatching() {
  if (!running_) return;
  running_ = false;
  // Set before the signal is sent, because the thread reads it as soon as sigwait() returns; the
  // SIGTERM only wakes it.
  quitting_ = true;
  pthread_kill(thread_, SIGTERM);
  pthread_join(thread_, nullptr);
  sigset_t set = stopSet();
  // Unblocks the calling thread only; other threads keep their masks.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace mesh
