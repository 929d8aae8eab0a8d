// The HTTP doorway's own event loop: one thread that carries every client
// connection handed to it (proxy_client.h), however many, each with its
// connection to a peer. The connections to peers come from a dial function
// that does not wait (on the node, a mesh stream joined to a socket by the
// node's event loop).
//
// Thread safety: take() and stop() may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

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
  UpstreamDial dial;
  std::function<void(const std::string& line)> log;
};

class proxyLoop {
 public:
  // Starts the loop's thread. Fails when the system gives no epoll,
  // eventfd or thread.
  static meshproto::Result<std::shared_ptr<proxyLoop>> start(proxyLoopSettings settings);
  // Stops the loop and waits for its thread (unless called on it).
  ~proxyLoop();
  proxyLoop(const proxyLoop&) = delete;
  proxyLoop& operator=(const proxyLoop&) = delete;

  // Carries a client's socket (taken) that sent `in` so far; once the
  // loop has stopped, the socket is closed.
  void take(int fd, std::string in);
  // Ends the loop; every connection it carries is closed. Idempotent.
  void stop();

  struct State;

 private:
  explicit proxyLoop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace mesh::http
