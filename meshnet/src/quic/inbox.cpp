#include "inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace meshnet::quic {

Inbox::Inbox() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void Inbox::signal() {
  if (signalled_ && (fdSignalled_ || std::this_thread::get_id() == loopThread_)) return;
  signalled_ = true;
  if (std::this_thread::get_id() == loopThread_) return;
  fdSignalled_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void Inbox::wakeStream(std::shared_ptr<StreamCore> s) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  streams_.push_back(std::move(s));
  signal();
}

void Inbox::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  commands_.push_back(std::move(fn));
  signal();
}

void Inbox::take(std::vector<std::shared_ptr<StreamCore>>& streams,
                 std::vector<std::function<void()>>& commands) {
  std::lock_guard lock(mu_);
  if (fdSignalled_) {
    std::uint64_t v = 0;
    [[maybe_unused]] auto n = ::read(wake_.get(), &v, sizeof v);
  }
  signalled_ = false;
  fdSignalled_ = false;
  streams.swap(streams_);
  commands.swap(commands_);
}

void Inbox::setLoopThread(std::thread::id id) {
  std::lock_guard lock(mu_);
  loopThread_ = id;
}

bool Inbox::pending() {
  std::lock_guard lock(mu_);
  return signalled_;
}

void Inbox::close() {
  // Swapped-out entries are destroyed after the lock is released, so their destructors may use the
  // inbox.
  std::vector<std::shared_ptr<StreamCore>> s;
  std::vector<std::function<void()>> c;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    s.swap(streams_);
    c.swap(commands_);
  }
}

}  // namespace meshnet::quic
