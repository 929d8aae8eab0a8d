// The PostgreSQL store's change feed: a connection of its own in LISTEN on
// the change channel. Readable when a notification (or the connection's end)
// came; drain() consumes it, and fails once the connection is lost, after
// which the owner opens a new feed and catches up from the change log.
#pragma once

#include <memory>
#include <string>

#include "control/base/result.h"
#include "control/store/store.h"

namespace control {

[[nodiscard]] Result<std::unique_ptr<ChangeFeed>> openPgChangeFeed(const std::string& url);

}  // namespace control
