// The admin listener: HTTP/1.1 (over TLS when given a context) on a thread
// of its own, so that the console and the API never take time from the
// event loop that serves the nodes. Requests go to a handler on that thread,
// which answers at once or later (after a store call); requests of one
// connection are answered in turn. An answer that opens an event stream
// keeps its connection for publish().
//
// It is bounded like the metrics listener: a few connections at once, fewer
// from one source address, a small head and body, and a cap on the time from
// a request's start to its answer (event streams excepted).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/admin/admin_request.h"
#include "control/base/net.h"
#include "control/base/result.h"
#include "control/base/stream.h"

namespace control {

struct AdminAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the usual ones
  bool eventStream = false;  // the connection stays open for publish()
};

[[nodiscard]] inline AdminAnswer answerOf(int status, std::string contentType, std::string body) {
  AdminAnswer a;
  a.status = status;
  a.contentType = std::move(contentType);
  a.body = std::move(body);
  return a;
}

struct AdminListenerLimits {
  std::size_t maxConnections = 64;
  std::size_t maxPerSource = 16;
  AdminRequestLimits request;
  std::chrono::milliseconds requestTimeout{10000};
  std::size_t maxQueuedEventBytes = 1 << 20;  // a stream that falls further behind is closed
};

class AdminListener {
 public:
  using Reply = std::function<void(AdminAnswer)>;
  struct Hooks {
    // Each request; `reply` may be called later, on the listener's thread.
    std::function<void(AdminRequest, Reply)> handle;
    // About twice a second.
    std::function<void()> tick;
    // A descriptor the thread watches too, and what to do when it is readable.
    int wakeFd = -1;
    std::function<void()> onWake;
  };

  // Listens on HOST:PORT (port 0: any free one) and starts the thread; `tls`
  // null serves plain HTTP.
  [[nodiscard]] static Result<std::unique_ptr<AdminListener>> start(
      const std::string& hostPort, SslCtxPtr tls, Hooks hooks, AdminListenerLimits limits = {});
  // Stops the thread and closes the listener and every connection.
  ~AdminListener();
  AdminListener(const AdminListener&) = delete;
  AdminListener& operator=(const AdminListener&) = delete;

  // The bound address, "HOST:PORT".
  [[nodiscard]] std::string address() const;
  // On the listener's thread: sends `text` on every event stream.
  void publish(const std::string& text);
  // On the listener's thread: event streams open now.
  [[nodiscard]] std::size_t streams() const;

 private:
  class Loop;
  AdminListener() = default;

  Fd stop_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace control
