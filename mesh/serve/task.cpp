#include "mesh/serve/task.h"

#include <pthread.h>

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

}  // namespace

bool startDetached(std::move_only_function<void()> fn) {
  auto boxed = std::make_unique<std::move_only_function<void()>>(std::move(fn));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run, boxed.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  boxed.release();  // owned by the thread now
  return true;
}

}  // namespace mesh
