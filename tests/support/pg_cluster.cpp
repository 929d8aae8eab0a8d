/*
 * Starts at most one PgServer per test process, on first use, and hands out databases on it,
 * turning its error texts into failures of the calling test.
 */
#include "pg_cluster.h"

#include <gtest/gtest.h>

namespace vesktest {

PgCluster* PgCluster::shared() {
  static std::unique_ptr<PgCluster> cluster;
  static std::string error;
  static bool tried = false;
  // A failed start is not tried again: later callers get the first error at once instead of
  // waiting for another attempt.
  if (!tried) {
    tried = true;
    if (auto server = PgServer::make({}, error)) {
      cluster.reset(new PgCluster(std::move(server)));
    }
  }
  if (!cluster) ADD_FAILURE() << "no PostgreSQL cluster for the tests: " << error;
  return cluster.get();
}

std::string PgCluster::freshDatabase() {
  std::string error;
  std::string url = server_->freshDatabase(error);
  // ADD_FAILURE does not end the test, so the caller still receives the empty URL and must check
  // it.
  if (url.empty()) ADD_FAILURE() << error;
  return url;
}

}  // namespace vesktest
