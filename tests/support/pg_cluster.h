// The tests' PostgreSQL cluster: one fast server (fsync off, see PgServer)
// serves a whole test binary (shared()); each test takes a fresh database.
// Failures fail the calling test.
#pragma once

#include <memory>
#include <string>

#include "pg_server.h"

namespace vesktest {

class PgCluster {
 public:
  // The binary's cluster, started at the first call. Fails the calling test
  // (and gives nullptr) when it cannot start.
  static PgCluster* shared();

  // A URL of a new, empty database; empty (and the test failed) on failure.
  std::string freshDatabase();
  // Stops the server and starts it again on the same port.
  bool restart() { return server_->restart(); }
  // Stops the server (start() brings it back).
  bool stop() { return server_->stop(); }
  bool start() { return server_->start(); }

  [[nodiscard]] int port() const { return server_->port(); }
  // The last lines of the server's log, for a failure message.
  [[nodiscard]] std::string logTail() const { return server_->logTail(); }

 private:
  explicit PgCluster(std::unique_ptr<PgServer> server) : server_(std::move(server)) {}

  std::unique_ptr<PgServer> server_;
};

}  // namespace vesktest
