// A throwaway PostgreSQL cluster for tests: initdb and pg_ctl of the
// installed server in a temporary folder, listening only on 127.0.0.1 at a
// free port and on a socket in that folder, fsync off. Run as root, the
// cluster runs as the unprivileged `postgres` user. One cluster serves a
// whole test binary (shared()); each test takes a fresh database. The
// cluster is stopped and its folder removed when the process ends, also when
// it ends by a crash (a watchdog process waits for that). The first cluster
// of a build folder keeps its fresh data folder there as a template that
// later test processes copy instead of running initdb.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vesktest {

class PgCluster {
 public:
  // The binary's cluster, started at the first call. Fails the calling test
  // (and gives nullptr) when it cannot start.
  static PgCluster* shared();
  // A cluster of the caller's own; `durable` keeps fsync and synchronous
  // commits on (for benchmarks that compare with a database that syncs).
  static std::unique_ptr<PgCluster> make(bool durable, std::string& error);

  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;
  ~PgCluster();

  // A URL of a new, empty database; empty (and the test failed) on failure.
  std::string freshDatabase();
  // Stops the server and starts it again on the same port.
  bool restart();
  // Stops the server (start() brings it back).
  bool stop();
  bool start();

  [[nodiscard]] int port() const { return port_; }
  // The last lines of the server's log, for a failure message.
  [[nodiscard]] std::string logTail() const;

 private:
  PgCluster() = default;
  bool init(std::string& error);
  bool makeData(std::string& error);
  bool startOnPort();
  bool runTool(const std::string& tool, const std::vector<std::string>& args, std::string& error);

  std::string bin_;   // the server's bin folder
  std::string root_;  // the temporary folder
  int port_ = 0;
  int watchdog_ = -1;  // write end of the watchdog's pipe
  int watchdogPid_ = -1;
  int databases_ = 0;
  bool durable_ = false;
  bool running_ = false;
  bool started_ = false;  // once: the port is the cluster's
};

}  // namespace vesktest
