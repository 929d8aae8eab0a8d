/*
 * Hands out address indexes and takes them back, and reads and writes single settings. Taking an
 * index locks the network's row, looks for a released index past its quarantine, and moves the
 * counter on only when there is none. Releasing records the index with a time, which a later take
 * compares with its own `now`.
 */
#include "control/store/postgres/pg_addresses.h"

#include <charconv>

#include "control/store/assign.h"

namespace control {

namespace {
constexpr std::int64_t kDefaultQuarantine = 86'400;
}

Result<std::string> pgSetting(PgConn& conn, const std::string& key) {
  // An unset key and a stored empty value look the same to the caller.
  auto r = conn.exec("SELECT value FROM settings WHERE key = $1", {key});
  if (!r) return std::unexpected(r.error());
  return r->rows() > 0 ? r->text(0, 0) : std::string();
}

Result<void> pgSetSetting(PgConn& conn, const std::string& key, const std::string& value) {
  auto r = conn.exec(
      "INSERT INTO settings (key, value) VALUES ($1, $2) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {key, value});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::uint32_t> pgTakeAddressIndex(PgConn& conn, std::int64_t now) {
  // The row lock comes before the look at free_addrs, so it also keeps two registrations from
  // picking the same released index.
  auto counter = conn.exec(
      "SELECT next_index, (SELECT value FROM settings WHERE key = 'address_quarantine') "
      "FROM networks WHERE id = 1 FOR UPDATE");
  if (!counter) return std::unexpected(counter.error());
  if (counter->rows() == 0) return fail("database: the network's row is missing");
  std::int64_t quarantine = kDefaultQuarantine;
  if (!counter->isNull(0, 1)) {
    const std::string q = counter->text(0, 1);
    // Text that is not a number leaves the default in place.
    std::from_chars(q.data(), q.data() + q.size(), quarantine);
  }
  // With now = 200000 and the default quarantine, indexes released at 113600 or earlier qualify.
  auto freed = conn.exec(
      "DELETE FROM free_addrs WHERE addr_index = (SELECT addr_index FROM free_addrs "
      "WHERE released <= $1 ORDER BY addr_index LIMIT 1) RETURNING addr_index",
      {now - quarantine});
  if (!freed) return std::unexpected(freed.error());
  if (freed->rows() > 0) return static_cast<std::uint32_t>(freed->integer(0, 0));
  const std::int64_t next = counter->integer(0, 0);
  if (next <= 0) return fail("database: the next address index is damaged");
  if (next > kMaxAddressIndex) return refusal("the network has no free addresses left");
  const auto index = static_cast<std::uint32_t>(next);
  // The counter holds the next index to hand out, already usable: taking 254 stores 257.
  auto r = conn.exec("UPDATE networks SET next_index = $1 WHERE id = 1",
                     {std::int64_t{nextAddressIndex(index)}});
  if (!r) return std::unexpected(r.error());
  return index;
}

// Reads the index from the node's row, so call it before that row is deleted; with no such row it
// stores nothing and still succeeds. Releasing an index already in the pool restarts its
// quarantine.
Result<void> pgReleaseAddressOf(PgConn& conn, const std::string& nodeId, std::int64_t now) {
  auto r = conn.exec(
      "INSERT INTO free_addrs (addr_index, released) SELECT addr_index, $1 FROM nodes "
      "WHERE id = $2 ON CONFLICT (addr_index) DO UPDATE SET released = excluded.released",
      {now, nodeId});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace control
