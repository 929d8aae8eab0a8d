// The SQLite store's tables of several servers: `servers` (id, relay
// address, lease end), `sessions` (which server holds a node's control
// connection, with its endpoints) and `relay_holders` (which server holds a
// node's relay connection). Times are the store's clock in seconds; a lease
// is live until its end has passed. Session changes log a change per node
// whose state changed. Each function runs inside the caller's transaction;
// not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "control/base/result.h"
#include "control/store/sqlite/sqlite_db.h"
#include "control/store/store.h"

namespace control {

// Creates the tables when missing.
[[nodiscard]] Result<void> prepareSessions(SqliteDb& db);

[[nodiscard]] Result<void> writeLease(SqliteDb& db, const ServerInfo& self,
                                      std::int64_t leaseUntil);
// The ids of the servers whose lease ended before `now`.
[[nodiscard]] Result<std::vector<std::string>> lapsedServers(SqliteDb& db, std::int64_t now);
// Deletes the server's row, sessions and relay holders, logging a change for
// every node that went offline.
[[nodiscard]] Result<void> deleteServer(SqliteDb& db, const std::string& serverId,
                                        std::int64_t now);
// Store::applySessions.
[[nodiscard]] Result<void> writeSessions(SqliteDb& db, const std::string& serverId,
                                         std::span<const SessionUpdate> updates, std::int64_t now);
// The node's session and relay holder go with it (no change logged: the
// removal logs its own).
[[nodiscard]] Result<void> deleteSessionsOfNode(SqliteDb& db, const std::string& nodeKey);

// Store::lastSeen.
[[nodiscard]] Result<std::map<std::string, std::int64_t>> readLastSeen(SqliteDb& db);

[[nodiscard]] Result<void> writeRelayHolder(SqliteDb& db, const std::string& nodeKey,
                                            const std::string& serverId);
[[nodiscard]] Result<void> deleteRelayHolder(SqliteDb& db, const std::string& nodeKey,
                                             const std::string& serverId);
[[nodiscard]] Result<std::optional<ServerInfo>> readRelayHolder(SqliteDb& db,
                                                                const std::string& nodeKey,
                                                                std::int64_t now);

}  // namespace control
