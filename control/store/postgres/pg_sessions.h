// The PostgreSQL store's state of several servers: leases (on the
// database's clock), the nodes' sessions, and who holds a node's relay
// connection. Each function runs inside the caller's transaction and gives
// the nodes whose peer-list entry it changed, for the change log.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "control/base/result.h"
#include "control/store/postgres/pg_changes.h"
#include "control/store/postgres/pg_conn.h"
#include "control/store/store.h"

namespace control {

[[nodiscard]] Result<void> pgWriteLease(PgConn& conn, const ServerInfo& self, std::int64_t seconds);
// The servers whose lease lapsed, locked for deletion.
[[nodiscard]] Result<std::vector<std::string>> pgLapsedServers(PgConn& conn);
// Deletes the server with its sessions and relay holders; gives the nodes
// that went offline, in the order they were added.
[[nodiscard]] Result<std::vector<PgChangedNode>> pgDeleteServer(PgConn& conn,
                                                                const std::string& serverId);
// Applies one server's session updates; gives the nodes whose session
// changed.
[[nodiscard]] Result<std::vector<PgChangedNode>> pgWriteSessions(
    PgConn& conn, const std::string& serverId, std::span<const SessionUpdate> updates);
// Deletes a removed node's session and relay holder.
[[nodiscard]] Result<void> pgDeleteSessionsOfNode(PgConn& conn, const std::string& nodeKey);
// Store::lastSeen.
[[nodiscard]] Result<std::map<std::string, std::int64_t>> pgReadLastSeen(PgConn& conn);

[[nodiscard]] Result<void> pgWriteRelayHolder(PgConn& conn, const std::string& nodeKey,
                                              const std::string& serverId);
[[nodiscard]] Result<void> pgDeleteRelayHolder(PgConn& conn, const std::string& nodeKey,
                                               const std::string& serverId);
[[nodiscard]] Result<std::optional<ServerInfo>> pgReadRelayHolder(PgConn& conn,
                                                                  const std::string& nodeKey);

}  // namespace control
