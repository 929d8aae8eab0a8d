// The PostgreSQL store's issuers of ID tokens and the token uses it
// remembers, shared by every server of the network. Each function runs
// inside the caller's transaction or as one statement.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/base/result.h"
#include "control/store/postgres/pg_conn.h"
#include "control/store/store.h"

namespace control {

[[nodiscard]] Result<void> pgInsertIssuer(PgConn& conn, const IssuerRule& rule, std::int64_t now);
// Every issuer, oldest first.
[[nodiscard]] Result<std::vector<IssuerRule>> pgListIssuers(PgConn& conn);
[[nodiscard]] Result<void> pgDeleteIssuer(PgConn& conn, const std::string& name);
// Records one use of a token (its use key, kept until `until`), dropping
// the uses that ended; a refusal (for the client) when it was used before.
// Of two servers recording the same use at once, the second waits for the
// first's transaction and is refused when it committed.
[[nodiscard]] Result<void> pgRecordTokenUse(PgConn& conn, const std::string& useKey,
                                            std::int64_t until, std::int64_t now);

}  // namespace control
