#include "mesh/workers.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "mesh/standard_log.h"
#include "mesh/task.h"

namespace mesh {

namespace {

using Clock = std::chrono::steady_clock;

// Refusals are counted and told at most this often.
constexpr auto kRefusalLogEvery = std::chrono::minutes(1);

void lowerPriority(int niceness) {
  if (niceness <= 0) return;
  errno = 0;
  int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno == 0 && now < niceness) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
  }
}

}  // namespace

// One lock guards everything. `idle` counts the workers that run no task
// (waiting, or about to wait); every queued task has an idle worker of its
// own, so idle >= tasks.size() at all times.
struct WorkerPool::State {
  explicit State(Settings s) : settings(std::move(s)) {}

  const Settings settings;
  std::mutex mu;
  std::condition_variable wake, allEnded;
  std::deque<Fn> tasks;
  std::size_t total = 0, idle = 0;
  bool closing = false;
  std::size_t refusedUntold = 0;
  Clock::time_point lastTold{};

  // Called with mu held: makes sure `n` workers are free for tasks about to
  // be queued, starting new ones as needed.
  bool reserve(std::size_t n, const std::shared_ptr<State>& self);
  void refuse(std::unique_lock<std::mutex>& lock);
  void work();
};

bool WorkerPool::State::reserve(std::size_t n, const std::shared_ptr<State>& self) {
  std::size_t spare = idle - tasks.size();
  if (spare >= n) return true;
  std::size_t need = n - spare;
  if (total + need > settings.maxWorkers) return false;
  for (std::size_t i = 0; i < need; ++i) {
    // The new worker waits for this lock, then finds its task queued.
    if (!startDetached([self] { self->work(); })) return false;
    ++total;
    ++idle;
  }
  return true;
}

void WorkerPool::State::refuse(std::unique_lock<std::mutex>& lock) {
  ++refusedUntold;
  auto now = Clock::now();
  if (lastTold != Clock::time_point{} && now - lastTold < kRefusalLogEvery) return;
  lastTold = now;
  std::string line = "vesk-mesh: no " + settings.name + " worker free (" + std::to_string(total) +
                     " of " + std::to_string(settings.maxWorkers) + " at work): refused " +
                     std::to_string(refusedUntold) + " connection" +
                     (refusedUntold == 1 ? "" : "s");
  refusedUntold = 0;
  lock.unlock();
  logLine(line);
}

void WorkerPool::State::work() {
  lowerPriority(settings.niceness);
  std::unique_lock lock(mu);
  for (;;) {
    if (tasks.empty()) {
      bool woken =
          wake.wait_for(lock, settings.idleLimit, [&] { return !tasks.empty() || closing; });
      if (!woken || tasks.empty()) break;  // idle too long, or the pool closes
    }
    Fn fn = std::move(tasks.front());
    tasks.pop_front();
    --idle;
    lock.unlock();
    fn();
    fn = nullptr;  // whatever the task held goes before the worker waits again
    lock.lock();
    ++idle;
  }
  --idle;
  --total;
  if (total == 0) allEnded.notify_all();
}

WorkerPool::WorkerPool(Settings settings) : state_(std::make_shared<State>(std::move(settings))) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  state_->wake.notify_all();
  state_->allEnded.wait(lock, [&] { return state_->total == 0; });
}

bool WorkerPool::run(Fn fn) {
  std::unique_lock lock(state_->mu);
  if (state_->closing || !state_->reserve(1, state_)) {
    state_->refuse(lock);
    return false;
  }
  state_->tasks.push_back(std::move(fn));
  state_->wake.notify_one();
  return true;
}

bool WorkerPool::runPair(Fn first, Fn second) {
  std::unique_lock lock(state_->mu);
  if (state_->closing || !state_->reserve(2, state_)) {
    state_->refuse(lock);
    return false;
  }
  state_->tasks.push_back(std::move(first));
  state_->tasks.push_back(std::move(second));
  state_->wake.notify_all();
  return true;
}

std::size_t WorkerPool::workers() const {
  std::lock_guard lock(state_->mu);
  return state_->total;
}

std::size_t WorkerPool::idleWorkers() const {
  std::lock_guard lock(state_->mu);
  return state_->idle - state_->tasks.size();
}

// Each carried connection takes two copying workers; the serving workers
// hold a connection only until its dial is done.
WorkerPool& servingWorkers() {
  static auto* pool = new WorkerPool({"serving", 1024, std::chrono::seconds(30), 0});
  return *pool;
}

WorkerPool& copyingWorkers() {
  static auto* pool = new WorkerPool({"copying", 16384, std::chrono::seconds(30), 10});
  return *pool;
}

}  // namespace mesh
