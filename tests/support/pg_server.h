// A throwaway PostgreSQL server: initdb and pg_ctl of the installed server in
// a temporary folder, listening only on 127.0.0.1 at a free port and on a
// socket in that folder. Run as root, the server runs as the unprivileged
// `postgres` user. The server is stopped and its folder removed when the
// object goes, also when the process ends by a crash or a signal (a
// watchdog process waits for that). The first server of a build folder
// keeps its fresh data folder there as a template that later processes copy
// instead of running initdb. Shared by the tests' cluster and the
// benchmarks; it needs no test framework.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vesktest {

struct PgSettings {
  // Keeps PostgreSQL's durable defaults (fsync, synchronous commit, full
  // page writes), for benchmarks whose commits must cost what they cost in
  // production; otherwise all three are off, for fast tests.
  bool durable = false;
  // The server's max_connections; 0 keeps its default.
  int maxConnections = 0;
};

class PgServer {
 public:
  // A started server; nullptr and `error` when it cannot start.
  static std::unique_ptr<PgServer> make(const PgSettings& settings, std::string& error);

  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;
  ~PgServer();

  // A URL of a new, empty database; empty and `error` on failure.
  std::string freshDatabase(std::string& error);
  // Stops the server and starts it again on the same port.
  bool restart();
  // Stops the server (start() brings it back).
  bool stop();
  bool start();

  [[nodiscard]] int port() const { return port_; }
  // The last lines of the server's log, for a failure message.
  [[nodiscard]] std::string logTail() const;

 private:
  PgServer() = default;
  bool init(std::string& error);
  bool makeData(std::string& error);
  bool startOnPort();
  bool runTool(const std::string& tool, const std::vector<std::string>& args, std::string& error);

  PgSettings settings_;
  std::string bin_;   // the server's bin folder
  std::string root_;  // the temporary folder
  int port_ = 0;
  int watchdog_ = -1;  // write end of the watchdog's pipe
  int watchdogPid_ = -1;
  int databases_ = 0;
  bool running_ = false;
  bool started_ = false;  // once: the port is the cluster's
};

}  // namespace vesktest
