#include "control/store/postgres/pg_change_feed.h"

#include <poll.h>

#include "control/store/postgres/pg_changes.h"
#include "control/store/postgres/pg_conn.h"

namespace control {

namespace {

class PgChangeFeed final : public ChangeFeed {
 public:
  explicit PgChangeFeed(PgConn conn) : conn_(std::move(conn)), fd_(PQsocket(conn_.raw())) {}

  int fd() const override { return fd_; }

  // Reads until the socket holds nothing more, so that a server's farewell
  // and the end of the connection right after it fail this call.
  Result<void> drain() override {
    for (;;) {
      if (PQstatus(conn_.raw()) != CONNECTION_OK || PQconsumeInput(conn_.raw()) == 0 ||
          PQstatus(conn_.raw()) != CONNECTION_OK) {
        return fail("database: the change feed's connection was lost");
      }
      while (PGnotify* n = PQnotifies(conn_.raw())) PQfreemem(n);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return {};
    }
  }

 private:
  PgConn conn_;
  int fd_;  // kept: libpq forgets the socket once the connection breaks
};

}  // namespace

Result<std::unique_ptr<ChangeFeed>> openPgChangeFeed(const std::string& url) {
  auto conn = PgConn::connect(url);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = conn->exec(std::string("LISTEN ") + kPgChangeChannel); !r) {
    return std::unexpected(r.error());
  }
  return std::unique_ptr<ChangeFeed>(std::make_unique<PgChangeFeed>(std::move(*conn)));
}

}  // namespace control
