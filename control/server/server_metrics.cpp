// The server's metrics: its store calls timed, and the listener that serves
// them.
#include "control/base/log.h"
#include "control/server/server.h"

namespace control {

void ControlServer::timeStoreCalls() {
  // The observer keeps a pointer to this server, so it must not be called once the server is gone.
  workers_->setObserver(
      [this](std::string_view op, std::chrono::nanoseconds took) { metrics_.storeCall(op, took); });
}

Result<void> ControlServer::startMetrics() {
  const std::string& where = options_.metricsListen;
  // No address means no metrics listener, which counts as success.
  if (where.empty()) return {};
  auto hp = splitHostPort(where);
  if (!hp) return fail("--metrics " + where, hp.error());
  auto listener = listenTcp(where);
  if (!listener) return fail("--metrics", listener.error());
  auto http = meshproto::MetricsHttp::start(
      std::move(*listener), [this] { return metrics_.render(); }, options_.metricsLimits,
      [](const std::string& line) { logLine(line); });
  if (!http) return fail("--metrics", http.error());
  // Stored before the log line, because metricsAddress() reads this member and would give an empty
  // string otherwise.
  metricsHttp_ = std::move(*http);
  logLine("metrics on http://" + metricsAddress() + "/metrics");
  // Uses the host as configured, which is why hp is kept.
  if (!isLoopbackHost(hp->host)) {
    logLine("the metrics are served without authentication: keep " + where +
            " on loopback or a private network");
  }
  return {};
}

// Empty until startMetrics() has started a listener.
std::string ControlServer::metricsAddress() const {
  return metricsHttp_ ? metricsHttp_->address() : std::string();
}

}  // namespace control
