/*
 * Hands out address indexes and takes them back, with settings kept as text in `meta`. A removed
 * node's index waits in free_addrs with its release time and is reused after the quarantine;
 * failing that, a stored counter moves on. Taking an index changes these tables, so it belongs in
 * the same transaction as the registration that uses it.
 */
#include "control/store/sqlite/sqlite_addresses.h"

#include <charconv>

#include "control/store/assign.h"

namespace control {

namespace {
constexpr std::int64_t kDefaultQuarantine = 86'400;
}

Result<std::string> metaValue(SqliteDb& db, const std::string& key) {
  auto s = db.prepare("SELECT value FROM meta WHERE key = ?");
  if (!s) return std::unexpected(s.error());
  s->bind(1, key);
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  return *row ? s->text(0) : std::string();
}

Result<void> setMetaValue(SqliteDb& db, const std::string& key, const std::string& value) {
  auto s = db.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
  if (!s) return std::unexpected(s.error());
  s->bind(1, key).bind(2, value);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return {};
}

Result<std::uint32_t> takeAddressIndex(SqliteDb& db, std::int64_t now) {
  auto q = metaValue(db, "address_quarantine");
  if (!q) return std::unexpected(q.error());
  std::int64_t quarantine = kDefaultQuarantine;
  // from_chars writes nothing when it fails, so text that is no number leaves the default in
  // place.
  if (!q->empty()) std::from_chars(q->data(), q->data() + q->size(), quarantine);
  auto freed = db.prepare(
      "SELECT addr_index FROM free_addrs WHERE released <= ? ORDER BY addr_index LIMIT 1");
  if (!freed) return std::unexpected(freed.error());
  // With now at 200000 and the default 86400, an index released at 113600 or earlier qualifies.
  freed->bind(1, now - quarantine);
  auto row = freed->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    auto index = static_cast<std::uint32_t>(freed->integer(0));
    auto del = db.prepare("DELETE FROM free_addrs WHERE addr_index = ?");
    if (!del) return std::unexpected(del.error());
    del->bind(1, static_cast<std::int64_t>(index));
    if (auto r = del->step(); !r) return std::unexpected(r.error());
    return index;
  }
  auto next = metaValue(db, "next_index");
  if (!next) return std::unexpected(next.error());
  std::uint32_t index = 0;
  auto [end, ec] = std::from_chars(next->data(), next->data() + next->size(), index);
  // Empty text, trailing characters and 0 are all refused, so an unset counter is an error and not
  // a fresh start.
  if (ec != std::errc() || end != next->data() + next->size() || index == 0) {
    return fail("database: the next address index is damaged");
  }
  // This can happen while freed indexes still wait out their quarantine; they are not handed out
  // early.
  if (index > kMaxAddressIndex) return refusal("the network has no free addresses left");
  if (auto s = setMetaValue(db, "next_index", std::to_string(nextAddressIndex(index))); !s) {
    return std::unexpected(s.error());
  }
  return index;
}

// Copies the index from the node's row, so it must run before that row is deleted. An unknown id
// inserts nothing and still succeeds.
Result<void> releaseAddressOf(SqliteDb& db, const std::string& nodeId, std::int64_t now) {
  auto s = db.prepare(
      "INSERT OR REPLACE INTO free_addrs (addr_index, released) "
      "SELECT addr_index, ? FROM nodes WHERE id = ?");
  if (!s) return std::unexpected(s.error());
  s->bind(1, now).bind(2, nodeId);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace control
