// The PostgreSQL store's tables: made or brought up to date at open, in one
// transaction under an advisory lock, so that servers starting together do
// not race; `schema_version` records the layout. One database holds one
// network (the row of `networks`).
#pragma once

#include <string>

#include "control/base/result.h"
#include "control/store/postgres/pg_conn.h"

namespace control {

// What every open reads once: the network's fixed values.
struct PgNetwork {
  std::string prefixRaw;  // the /48's 6 bytes
  std::string prefixText;
  std::string clusterSecret;  // 32 bytes
};

// With `create`, makes or upgrades the tables and the network's row when
// missing; without, fails when there is no network or its layout is older.
[[nodiscard]] Result<PgNetwork> openPgNetwork(PgConn& conn, bool create);

}  // namespace control
