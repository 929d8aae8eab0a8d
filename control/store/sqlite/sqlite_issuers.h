// The SQLite store's issuers of ID tokens and the token uses it remembers.
// Each function runs inside the caller's transaction or as one statement;
// not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/base/result.h"
#include "control/store/sqlite/sqlite_db.h"
#include "control/store/store.h"

namespace control {

// Creates the tables when missing.
[[nodiscard]] Result<void> prepareIssuers(SqliteDb& db);
[[nodiscard]] Result<void> insertIssuer(SqliteDb& db, const IssuerRule& rule, std::int64_t now);
// Every issuer, oldest first.
[[nodiscard]] Result<std::vector<IssuerRule>> listIssuers(SqliteDb& db);
[[nodiscard]] Result<void> deleteIssuer(SqliteDb& db, const std::string& name);
// Records one use of a token (its use key, kept until `until`), dropping
// the uses that ended; a refusal (for the client) when it was used before.
[[nodiscard]] Result<void> recordTokenUse(SqliteDb& db, const std::string& useKey,
                                          std::int64_t until, std::int64_t now);

}  // namespace control
