// Work handed to the event loop from other threads: streams that want the
// loop's attention and commands to run on it, with an eventfd that wakes
// the loop. Posting after the loop has stopped is harmless (nothing runs).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net.h"

namespace meshnet::quic {

struct StreamCore;

class Inbox {
 public:
  Inbox();
  int fd() const { return wake_.get(); }
  // The stream has new user data, freed credit, a close or an abort.
  void wakeStream(std::shared_ptr<StreamCore> s);
  void post(std::function<void()> fn);
  // Takes everything posted (the loop's side); clears the wake.
  void take(std::vector<std::shared_ptr<StreamCore>>& streams,
            std::vector<std::function<void()>>& commands);
  // From now on posts are dropped.
  void close();
  // The loop's thread: its own posts need no wake, as the loop takes them
  // before it waits again (pending()).
  void setLoopThread(std::thread::id id);
  bool pending();

 private:
  void signal();
  net::Fd wake_;
  std::mutex mu_;
  bool closed_ = false;
  bool signalled_ = false;    // an item waits (the loop will take it)
  bool fdSignalled_ = false;  // and the eventfd was written for it
  std::thread::id loopThread_;
  std::vector<std::shared_ptr<StreamCore>> streams_;
  std::vector<std::function<void()>> commands_;
};

}  // namespace meshnet::quic
