/*
 * Stores an expiry as a row and the lack of one as no row, so reading a key that has none gives 0.
 * Node keys are raw bytes, which is why they go out through PgParam::raw and come back through
 * bytes().
 */
#include "control/store/postgres/pg_key_expiry.h"

namespace control {

Result<void> pgWriteKeyExpiry(PgConn& conn, const std::string& nodeKey, std::int64_t expiresAt) {
  // Deleting a row that is not there succeeds too, so clearing an expiry twice is no failure.
  auto r = expiresAt == 0
               ? conn.exec("DELETE FROM key_expiry WHERE node_key = $1", {PgParam::raw(nodeKey)})
               : conn.exec(
                     "INSERT INTO key_expiry (node_key, expires) VALUES ($1, $2) "
                     "ON CONFLICT (node_key) DO UPDATE SET expires = excluded.expires",
                     {PgParam::raw(nodeKey), expiresAt});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::int64_t> pgReadKeyExpiry(PgConn& conn, const std::string& nodeKey) {
  auto r = conn.exec("SELECT expires FROM key_expiry WHERE node_key = $1", {PgParam::raw(nodeKey)});
  if (!r) return std::unexpected(r.error());
  return r->rows() == 0 ? 0 : r->integer(0, 0);
}

// Keys without an expiry are absent from the map rather than mapped to 0.
Result<std::map<std::string, std::int64_t>> pgReadKeyExpiries(PgConn& conn) {
  auto r = conn.exec("SELECT node_key, expires FROM key_expiry");
  if (!r) return std::unexpected(r.error());
  std::map<std::string, std::int64_t> out;
  for (int i = 0; i < r->rows(); ++i) out[r->bytes(i, 0)] = r->integer(i, 1);
  return out;
}

}  // namespace control
