// The SQLite store's change log: one row per node whose peer-list entry
// changed (registration, approval, removal, a pending node's arrival or
// expiry, a session's start, end or endpoints), written inside the
// transaction that made the change. Sequence numbers have no gaps (a rolled
// back row gives its number back), so a log whose oldest row is newer than
// seq + 1 was pruned past seq. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "control/base/result.h"
#include "control/store/sqlite/sqlite_db.h"
#include "control/store/store.h"

namespace control {

// Creates the table when missing.
[[nodiscard]] Result<void> prepareChanges(SqliteDb& db);

// Appends changes, reusing one statement: made once per transaction.
class ChangeAppender {
 public:
  [[nodiscard]] static Result<ChangeAppender> prepare(SqliteDb& db, std::int64_t now);
  [[nodiscard]] Result<void> add(const std::string& nodeId, const std::string& nodeKey);

 private:
  ChangeAppender(SqliteStmt insert, std::int64_t now) : insert_(std::move(insert)), now_(now) {}
  SqliteStmt insert_;
  std::int64_t now_;
};

// One change, for a call that makes only one.
[[nodiscard]] Result<void> appendChange(SqliteDb& db, const std::string& nodeId,
                                        const std::string& nodeKey, std::int64_t now);
// A change for every node whose session is on `serverId` (before those
// sessions are deleted).
[[nodiscard]] Result<void> appendChangesOfServer(SqliteDb& db, const std::string& serverId,
                                                 std::int64_t now);
// A change for every pending row made at or before `cutoff` (before those
// rows are deleted).
[[nodiscard]] Result<void> appendChangesOfPendingBefore(SqliteDb& db, std::int64_t cutoff,
                                                        std::int64_t now);

[[nodiscard]] Result<std::int64_t> readLastChange(SqliteDb& db);
// Store::changesSince, in one read transaction.
[[nodiscard]] Result<ChangeBatch> readChangesSince(SqliteDb& db, std::int64_t seq, std::size_t max);
// Store::pruneChanges.
[[nodiscard]] Result<void> dropChangesBefore(SqliteDb& db, std::int64_t cutoff);

}  // namespace control
