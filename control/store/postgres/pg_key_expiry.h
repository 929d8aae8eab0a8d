// The PostgreSQL store's table of node-key expiries (layout 3): when each
// node key stops logging in (seconds since 1970).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "control/base/result.h"
#include "control/store/postgres/pg_conn.h"

namespace control {

// Store::setKeyExpiry.
[[nodiscard]] Result<void> pgWriteKeyExpiry(PgConn& conn, const std::string& nodeKey,
                                            std::int64_t expiresAt);
// Store::keyExpiry.
[[nodiscard]] Result<std::int64_t> pgReadKeyExpiry(PgConn& conn, const std::string& nodeKey);
// Store::keyExpiries.
[[nodiscard]] Result<std::map<std::string, std::int64_t>> pgReadKeyExpiries(PgConn& conn);

}  // namespace control
