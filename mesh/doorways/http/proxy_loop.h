// The HTTP doorway's own event loops: a fixed number of threads (each an
// epoll loop) that carry every client connection handed to them
// (proxy_client.h), however many, each with its connection to a peer; the
// clients are dealt to the loops in turn. The connections to peers come from a dial function
// that does not wait (on the node, a mesh stream joined to a socket by the
// node's event loop).
//
// Thread safety: take() and stop() may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mesh/doorways/http/proxy_client.h"
#include "meshproto/result.h"

namespace mesh::http {

// Dials host:port (texts as the client gave them) without waiting; `done`
// gets a connected nonblocking socket (taken) or the error, on any thread,
// at once or later.
using UpstreamDone = std::function<void(meshproto::Result<int> fd)>;
using UpstreamDial =
    std::function<void(const std::string& host, const std::string& port, UpstreamDone done)>;

struct proxyLoopSettings {
  proxyLimits limits;
  std::size_t threads = 1;
  UpstreamDial dial;
  std::function<void(const std::string& line)> log;
};

class proxyLoop {
 public:
  // Starts the loops' threads. Fails when the system gives no epoll,
  // eventfd or thread.
  static meshproto::Result<std::shared_ptr<proxyLoop>> start(proxyLoopSettings settings);
  // Stops the loops and waits for their threads (but for the calling one).
  ~proxyLoop();
  proxyLoop(const proxyLoop&) = delete;
  proxyLoop& operator=(const proxyLoop&) = delete;

  // Carries a client's socket (taken) that sent `in` so far; once the
  // loops have stopped, the socket is closed.
  void take(int fd, std::string in);
  // Ends the loops; every connection they carry is closed. Idempotent.
  void stop();

  struct State;

 private:
  proxyLoop() = default;
  std::vector<std::shared_ptr<State>> states_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace mesh::http
