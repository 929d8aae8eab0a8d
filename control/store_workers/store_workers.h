// Store calls off the event loop: a few worker threads, each with its own
// Store, run jobs (closures against a Store) in the order they were given,
// one job per free worker. A job's answer goes back to the loop's thread:
// the pool's eventfd turns readable, and deliver() runs the answers'
// continuations there, in the order the jobs finished.
//
// Jobs given one after another may run at the same time on two workers;
// callers that need an order wait for one answer before giving the next job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control/base/net.h"
#include "control/base/result.h"
#include "control/store/store.h"

namespace control {

// Opens one more Store on the same state (each worker owns the one it gets).
using StoreOpener = std::function<Result<std::unique_ptr<Store>>()>;
// Told each job's name and how long it ran; called on the worker threads.
using StoreCallObserver = std::function<void(std::string_view op, std::chrono::nanoseconds took)>;

class StoreWorkers {
 public:
  static constexpr std::size_t kDefaultThreads = 4;

  // Opens `threads` stores (at least one) and starts a worker for each.
  [[nodiscard]] static Result<std::unique_ptr<StoreWorkers>> make(const StoreOpener& opener,
                                                                  std::size_t threads);
  // Stops the workers after the jobs they run; jobs not started and answers
  // not delivered are dropped.
  ~StoreWorkers();
  StoreWorkers(const StoreWorkers&) = delete;
  StoreWorkers& operator=(const StoreWorkers&) = delete;

  // Readable when answers wait for deliver().
  [[nodiscard]] int fd() const { return wake_.get(); }
  // Jobs that start after this call report to `observer`.
  void setObserver(StoreCallObserver observer);

  // Runs `job` on a worker; `done` gets its result on the loop's thread.
  template <typename T>
  void call(std::string op, std::function<Result<T>(Store&)> job,
            std::function<void(Result<T>)> done) {
    auto answer = std::make_shared<std::optional<Result<T>>>();
    submit(
        std::move(op), [job = std::move(job), answer](Store& s) { answer->emplace(job(s)); },
        [done = std::move(done), answer] { done(std::move(**answer)); });
  }
  // Runs `job` on a worker and waits for its result (before the loop runs,
  // or at its end).
  template <typename T>
  Result<T> callNow(std::string op, std::function<Result<T>(Store&)> job) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    submit(std::move(op), [job = std::move(job), promise](Store& s) { promise->set_value(job(s)); },
           {});
    return future.get();
  }
  // On the loop's thread: runs the continuations of the answers that came.
  void deliver();
  // Jobs given and not yet delivered.
  [[nodiscard]] std::size_t inFlight() const { return inFlight_; }

 private:
  struct Job {
    std::string op;
    std::function<void(Store&)> work;
    std::function<void()> done;  // empty: nothing to deliver
  };
  StoreWorkers() = default;
  void submit(std::string op, std::function<void(Store&)> work, std::function<void()> done);
  void serve(Store& store);

  Fd wake_;
  std::shared_ptr<const StoreCallObserver> observer_;  // under mutex_
  std::vector<std::unique_ptr<Store>> stores_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;                        // under mutex_
  std::vector<std::function<void()>> answers_;  // under mutex_
  bool stopping_ = false;                       // under mutex_
  std::size_t inFlight_ = 0;                    // the loop's thread only
};

}  // namespace control
