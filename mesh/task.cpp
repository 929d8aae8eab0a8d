#include "mesh/task.h"

#include <memory>

namespace mesh {

namespace {

// Enough for the copying loops, name lookups and the TLS code of mesh
// streams; the sanitizers need more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = 2 << 20;
#else
constexpr std::size_t kStackSize = 256 << 10;
#endif

void* run(void* arg) {
  std::unique_ptr<std::move_only_function<void()>> fn(
      static_cast<std::move_only_function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

bool start(std::move_only_function<void()> fn, bool detached, pthread_t& out) {
  auto boxed = std::make_unique<std::move_only_function<void()>>(std::move(fn));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackSize);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&out, &attr, run, boxed.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  boxed.release();  // owned by the thread now
  return true;
}

}  // namespace

void Task::join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

Task startTask(std::move_only_function<void()> fn) {
  Task t;
  t.started_ = start(std::move(fn), false, t.thread_);
  return t;
}

bool startDetached(std::move_only_function<void()> fn) {
  pthread_t ignored;
  return start(std::move(fn), true, ignored);
}

}  // namespace mesh
