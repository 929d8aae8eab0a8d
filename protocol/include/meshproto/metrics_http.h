// A metrics listener: plain HTTP/1.1 with one route, GET /metrics, served
// on a thread of its own so that scrapes (or a scraper that stalls) never
// take time from the program's own work (the control server's event loop, a
// node's sessions). It holds no state of the program: each scrape renders
// the metrics anew.
//
// It is bounded: a few connections at once, fewer from one source (an IPv4
// address or an IPv6 /64) so that one client cannot take them all, a small
// request head, and a cap
// on the time from the start of a request to the end of its answer; a
// connection past either is answered with an error (when it can take one)
// and closed. Requests of one connection are answered in turn (keep-alive).
// Unknown paths get 404, other methods 405, anything malformed 400.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "meshproto/fd.h"
#include "meshproto/result.h"

namespace meshproto {

struct MetricsHttpLimits {
  std::size_t maxConnections = 16;
  std::size_t maxPerSource = 4;        // from one IPv4 address or IPv6 /64
  std::size_t maxRequestBytes = 8192;  // the request head
  std::chrono::milliseconds requestTimeout{10000};
};

class MetricsHttp {
 public:
  // Renders the exposition; called on the listener's thread.
  using Render = std::function<std::string()>;
  // Receives a line about the listener itself (accept failing, say).
  using Log = std::function<void(const std::string& line)>;

  // Serves on `listener` (a non-blocking TCP socket that listens already)
  // from a thread of its own.
  [[nodiscard]] static Result<std::unique_ptr<MetricsHttp>> start(Fd listener, Render render,
                                                                  MetricsHttpLimits limits,
                                                                  Log log);
  // Stops the thread and closes the listener and every connection.
  ~MetricsHttp();
  MetricsHttp(const MetricsHttp&) = delete;
  MetricsHttp& operator=(const MetricsHttp&) = delete;

  // The bound address, "HOST:PORT".
  [[nodiscard]] std::string address() const;

 private:
  class Loop;
  MetricsHttp() = default;

  Fd stop_;  // an eventfd the thread watches
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace meshproto
