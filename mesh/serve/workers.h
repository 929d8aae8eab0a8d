// Worker pools: a bounded number of threads that serve connections one task
// after another, so that a connection costs no thread start and no stack
// teardown. A worker that has found no task for the idle limit ends, which
// gives the memory of a burst back.
//
// Two pools: the serving workers (accepted connections of the local socket
// up to their dial, and the lookups of forward targets given by name) and
// the copying workers (the two directions of a connection that carry()
// joins, pipe.h), which run at a lower scheduling priority so that status
// readings, dials and accepting stay quick while bulk data saturates the
// processors. `up` carries its connections on the node's event loop
// instead (meshnet/loop.h); the copying workers serve carry()'s other
// callers.
//
// Thread safety: run() and runPair() may be called from any thread,
// including from a task of the same pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace mesh {

class WorkerPool {
 public:
  struct Settings {
    std::string name;            // for the log: "serving", "copying"
    std::size_t maxWorkers = 1;  // at most this many threads at once
    std::chrono::milliseconds idleLimit{30000};
    int niceness = 0;  // a worker lowers its priority to this at start
  };
  using Fn = std::move_only_function<void()>;

  explicit WorkerPool(Settings settings);
  // Waits until every worker has finished its tasks and ended.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn on an idle worker, or on a new one while fewer than maxWorkers
  // exist. False when neither is possible (the pool is full or the system
  // gives no thread): fn is dropped unrun, with whatever it holds, and at
  // most one line a minute in the standard log says how many were refused.
  [[nodiscard]] bool run(Fn fn);
  // Runs both on two workers, or neither (then both are dropped unrun).
  [[nodiscard]] bool runPair(Fn first, Fn second);

  // Threads that exist now, busy or idle, and the idle ones (for tests).
  std::size_t workers() const;
  std::size_t idleWorkers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide pools of `up`; made at first use and never destroyed.
WorkerPool& servingWorkers();
WorkerPool& copyingWorkers();

}  // namespace mesh
