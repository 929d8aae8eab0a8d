#include "mesh/serve/workers.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "mesh/serve/standard_log.h"
#include "mesh/serve/task.h"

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

// One lock guards everything. A task goes straight to one worker: the one
// that became idle last (its stack and caches are still warm), so that the
// ones idle longest reach the idle limit and end when the load drops, and no
// task wakes more than the worker that takes it.
struct WorkerPool::State {
  explicit State(Settings s) : settings(std::move(s)) {}

  struct Worker {
    std::condition_variable wake;
    Fn task;
  };

  const Settings settings;
  std::mutex mu;
  std::condition_variable allEnded;
  std::vector<Worker*> idle;  // most recently idle last
  std::size_t total = 0;
  bool closing = false;
  std::size_t refusedUntold = 0;
  Clock::time_point lastTold{};

  // Called with mu held: makes sure `n` workers are idle, starting new ones
  // as needed; false when that is not possible.
  bool reserve(std::size_t n, const std::shared_ptr<State>& self);
  // Called with mu held after reserve(): hands fn to the last idle worker.
  void hand(Fn fn);
  void refuse(std::unique_lock<std::mutex>& lock);
  void work(Worker& w);
};

bool WorkerPool::State::reserve(std::size_t n, const std::shared_ptr<State>& self) {
  if (closing) return false;
  if (idle.size() < n && total + (n - idle.size()) > settings.maxWorkers) return false;
  while (idle.size() < n) {
    auto w = std::make_unique<Worker>();
    Worker* at = w.get();
    // The new worker counts as idle at once; it waits for this lock first.
    if (!startDetached([self, w = std::move(w)] { self->work(*w); })) return false;
    ++total;
    idle.push_back(at);
  }
  return true;
}

void WorkerPool::State::hand(Fn fn) {
  Worker* w = idle.back();
  idle.pop_back();
  w->task = std::move(fn);
  w->wake.notify_one();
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

void WorkerPool::State::work(Worker& w) {
  lowerPriority(settings.niceness);
  std::unique_lock lock(mu);
  for (;;) {
    auto until = Clock::now() + settings.idleLimit;
    while (!w.task && !closing) {
      if (w.wake.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    if (!w.task) {  // idle too long, or the pool closes
      std::erase(idle, &w);
      break;
    }
    Fn fn = std::move(w.task);
    w.task = nullptr;
    lock.unlock();
    fn();
    fn = nullptr;  // whatever the task held goes before the worker waits again
    lock.lock();
    if (closing) break;
    idle.push_back(&w);
  }
  --total;
  if (total == 0) allEnded.notify_all();
}

WorkerPool::WorkerPool(Settings settings) : state_(std::make_shared<State>(std::move(settings))) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  for (auto* w : state_->idle) w->wake.notify_one();
  state_->allEnded.wait(lock, [&] { return state_->total == 0; });
}

bool WorkerPool::run(Fn fn) {
  std::unique_lock lock(state_->mu);
  if (!state_->reserve(1, state_)) {
    state_->refuse(lock);
    return false;
  }
  state_->hand(std::move(fn));
  return true;
}

bool WorkerPool::runPair(Fn first, Fn second) {
  std::unique_lock lock(state_->mu);
  if (!state_->reserve(2, state_)) {
    state_->refuse(lock);
    return false;
  }
  state_->hand(std::move(first));
  state_->hand(std::move(second));
  return true;
}

std::size_t WorkerPool::workers() const {
  std::lock_guard lock(state_->mu);
  return state_->total;
}

std::size_t WorkerPool::idleWorkers() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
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
