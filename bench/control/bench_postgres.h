// A throwaway PostgreSQL cluster for the benchmarks: initdb and pg_ctl of the
// installed server in a folder of the run, listening only on 127.0.0.1 at a
// free port. Unlike the tests' cluster it keeps PostgreSQL's durable
// defaults (fsync, synchronous commit), so that its commits cost what they
// cost in production, as SQLite's do with full sync. Run as root, the
// cluster runs as the unprivileged `postgres` user.
#pragma once

#include <sys/types.h>

#include <string>

namespace controlbench {

class BenchPostgres {
 public:
  // Starts a cluster in `dir` (made here); ends the benchmark when it cannot.
  explicit BenchPostgres(const std::string& dir);
  ~BenchPostgres();  // stop()
  // Stops the cluster and removes its folder; once.
  void stop();
  BenchPostgres(const BenchPostgres&) = delete;
  BenchPostgres& operator=(const BenchPostgres&) = delete;

  // The URL of a new, empty database.
  std::string freshDatabase(const std::string& name);

 private:
  std::string bin_, dir_;
  int port_ = 0;
  bool running_ = false;
};

// SIGQUITs the running cluster's server (an immediate stop); safe in a
// signal handler.
void stopPostgresNow();

}  // namespace controlbench
