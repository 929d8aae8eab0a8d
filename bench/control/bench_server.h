// The control servers a benchmark runs: `vesk-mesh-control serve` children
// on 127.0.0.1 with port 0, their logs beside their state, stopped on every
// way out (stopAllServers() is safe in a signal handler).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace controlbench {

struct ServerLaunch {
  std::string binary;
  std::string stateDir;  // made by the server
  std::string log;       // its standard output and error
  std::string storeUrl;  // empty: SQLite in stateDir
  std::vector<std::string> extraArgs;
};

class ServerProcess {
 public:
  explicit ServerProcess(const ServerLaunch& setup);  // ends the benchmark when it cannot start
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& logPath() const { return log_; }
  // SIGTERM, then SIGKILL when it has not stopped within a few seconds.
  void stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
};

// The last lines of every running server's log, for a failure's message.
std::string runningServerLogs();

// SIGKILLs every server still running; async-signal-safe.
void stopAllServers();

// Lifts this process's soft limit on descriptors to the hard one (children
// inherit it); gives the limit now.
long raiseFileLimit();

}  // namespace controlbench
