// Tasks: threads with small stacks, so that thousands of idle connections
// cost little memory.
#pragma once

#include <pthread.h>

#include <functional>

namespace mesh {

// A started thread that can be waited for once.
class Task {
 public:
  Task() = default;
  Task(Task&& other) noexcept : thread_(other.thread_), started_(other.started_) {
    other.started_ = false;
  }
  Task& operator=(Task&&) = delete;
  ~Task() { join(); }
  // Whether the thread could be started.
  explicit operator bool() const { return started_; }
  // Waits for the thread to end; does nothing when it never started.
  void join();

 private:
  friend Task startTask(std::move_only_function<void()> fn);
  pthread_t thread_{};
  bool started_ = false;
};

// Runs fn on a new thread. When no thread can be made, fn is dropped unrun
// (and with it whatever it holds) and the Task is empty.
[[nodiscard]] Task startTask(std::move_only_function<void()> fn);

// Runs fn on a new thread that nobody waits for; false when no thread could
// be made (fn is then dropped unrun).
bool startDetached(std::move_only_function<void()> fn);

}  // namespace mesh
