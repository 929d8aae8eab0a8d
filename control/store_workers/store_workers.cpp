/*
 * Runs store jobs on worker threads and hands their continuations back through an eventfd. submit
 * queues a job, serve runs it on its worker's own Store and queues the continuation, and deliver
 * runs it. One mutex guards both queues, and no job or continuation runs while it is held.
 */
#include "control/store_workers/store_workers.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace control {

Result<std::unique_ptr<StoreWorkers>> StoreWorkers::make(const StoreOpener& opener,
                                                         std::size_t threads) {
  std::unique_ptr<StoreWorkers> w(new StoreWorkers());
  w->wake_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!w->wake_.valid()) return fail(std::string("eventfd: ") + std::strerror(errno));
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
    auto store = opener();
    if (!store) return std::unexpected(store.error());
    w->stores_.push_back(std::move(*store));
  }
  // Threads start only once all stores are open, so a failed opener returns with none running.
  for (auto& store : w->stores_) {
    w->threads_.emplace_back([raw = w.get(), s = store.get()] { raw->serve(*s); });
  }
  return w;
}

StoreWorkers::~StoreWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void StoreWorkers::setObserver(StoreCallObserver observer) {
  auto shared = std::make_shared<const StoreCallObserver>(std::move(observer));
  std::lock_guard lock(mutex_);
  observer_ = std::move(shared);
}

void StoreWorkers::submit(std::string op, std::function<void(Store&)> work,
                          std::function<void()> done) {
  if (done) ++inFlight_;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{std::move(op), std::move(work), std::move(done)});
  }
  ready_.notify_one();
}

void StoreWorkers::serve(Store& store) {
  for (;;) {
    Job job;
    std::shared_ptr<const StoreCallObserver> observer;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Checked before the queue, so jobs still waiting at shutdown are not started.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // The shared copy keeps this observer alive for the job even if setObserver replaces it
      // meanwhile.
      observer = observer_;
    }
    auto started = std::chrono::steady_clock::now();
    job.work(store);
    if (observer && *observer) (*observer)(job.op, std::chrono::steady_clock::now() - started);
    if (!job.done) continue;
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(job.done));
    }
    // Written after the push, so a woken loop finds the answer.
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
}

void StoreWorkers::deliver() {
  // One read resets the counter, so three finished jobs may need one deliver. Reading before the
  // swap means an answer pushed after it makes the descriptor readable again.
  std::uint64_t count = 0;
  (void)!::read(wake_.get(), &count, sizeof count);
  std::vector<std::function<void()>> answers;
  {
    std::lock_guard lock(mutex_);
    answers.swap(answers_);
  }
  for (auto& done : answers) {
    --inFlight_;
    done();
  }
}

}  // namespace control
