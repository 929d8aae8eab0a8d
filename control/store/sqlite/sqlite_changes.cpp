/*
 * Logs which nodes changed and turns the log into a batch for a reader that remembers the last
 * sequence number it saw. Rows carry only id, key and time; the node's state is looked up when a
 * batch is read, so several changes to one node fold into one entry. A reader whose position the
 * log can't serve is told to reload everything. Changes copied from sessions or pending rows must
 * be appended before those rows are deleted, since they are the source.
 */
#include "control/store/sqlite/sqlite_changes.h"

#include <optional>

#include "control/store/sqlite/sqlite_node_rows.h"
#include "control/store/tags_column.h"

namespace control {

namespace {

// AUTOINCREMENT keeps SQLite from giving a pruned row's number to a new one. Policy changes share
// the table under the id kPolicyChangeId.
constexpr const char* kTable = R"sql(
CREATE TABLE IF NOT EXISTS changes (
  seq      INTEGER PRIMARY KEY AUTOINCREMENT,
  node_id  TEXT NOT NULL,
  node_key BLOB NOT NULL,
  at       INTEGER NOT NULL
);
)sql";

// The first column of the first row (0 when there is none) of a query with
// at most one integer parameter.
Result<std::int64_t> integerOf(SqliteDb& db, const char* sql,
                               std::optional<std::int64_t> param = std::nullopt) {
  auto s = db.prepare(sql);
  if (!s) return std::unexpected(s.error());
  if (param) s->bind(1, *param);
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  return *row ? s->integer(0) : 0;
}

// With the read transaction open: the batch past the log's reach or size.
Result<ChangeBatch> batchAfter(SqliteDb& db, std::int64_t seq, std::size_t max) {
  ChangeBatch batch;
  auto last = readLastChange(db);
  if (!last) return std::unexpected(last.error());
  batch.seq = *last;
  // An empty log reads as 0, so a reader at 0 gets an empty batch and no reload.
  if (seq == *last) return batch;
  auto oldest = integerOf(db, "SELECT coalesce(min(seq), 0) FROM changes");
  if (!oldest) return std::unexpected(oldest.error());
  auto nodes = integerOf(db, "SELECT count(DISTINCT node_id) FROM changes WHERE seq > ?", seq);
  if (!nodes) return std::unexpected(nodes.error());
  // A reload is due when the reader is ahead of the log, when rows it needs are gone, or when too
  // many ids changed. At seq 5 an oldest row of 7 means 6 was pruned, while an oldest row of 6
  // still suffices. A policy change counts as one id towards `max`.
  if (seq > *last || *oldest > seq + 1 || static_cast<std::uint64_t>(*nodes) > max) {
    batch.reloadAll = true;
    return batch;
  }
  // With a single max(), SQLite takes the bare node_key from the row holding the maximum, so the
  // key is the last one logged. A node logged at 6 and 9 gives one entry, placed by 9.
  auto s = db.prepare(
      "SELECT node_id, node_key, max(seq) AS newest FROM changes WHERE seq > ? GROUP BY node_id "
      "ORDER BY newest");
  if (!s) return std::unexpected(s.error());
  s->bind(1, seq);
  auto reader = NodeStateReader::prepare(db);
  if (!reader) return std::unexpected(reader.error());
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    NodeChange change{s->text(0), s->text(1), std::nullopt};
    if (change.nodeId == kPolicyChangeId) {
      batch.policyChanged = true;
      continue;
    }
    auto state = reader->read(change.nodeId);
    if (!state) return std::unexpected(state.error());
    change.state = std::move(*state);
    batch.changes.push_back(std::move(change));
  }
  return batch;
}

}  // namespace

Result<void> prepareChanges(SqliteDb& db) {
  return db.exec(kTable);
}

Result<ChangeAppender> ChangeAppender::prepare(SqliteDb& db, std::int64_t now) {
  auto s = db.prepare("INSERT INTO changes (node_id, node_key, at) VALUES (?, ?, ?)");
  if (!s) return std::unexpected(s.error());
  return ChangeAppender(std::move(*s), now);
}

Result<void> ChangeAppender::add(const std::string& nodeId, const std::string& nodeKey) {
  // A statement that has been stepped must be reset before it is bound again; reset() also clears
  // the bindings, so all three are set each time.
  insert_.reset().bind(1, nodeId).bindBlob(2, nodeKey).bind(3, now_);
  if (auto r = insert_.step(); !r) return std::unexpected(r.error());
  return {};
}

Result<void> appendChange(SqliteDb& db, const std::string& nodeId, const std::string& nodeKey,
                          std::int64_t now) {
  auto appender = ChangeAppender::prepare(db, now);
  if (!appender) return std::unexpected(appender.error());
  return appender->add(nodeId, nodeKey);
}

Result<void> appendChangesOfServer(SqliteDb& db, const std::string& serverId, std::int64_t now) {
  // Sessions whose key has no row in `nodes` drop out of the join and log nothing.
  auto s = db.prepare(
      "INSERT INTO changes (node_id, node_key, at) SELECT n.id, n.node_key, ? FROM sessions s "
      "JOIN nodes n ON n.node_key = s.node_key WHERE s.server_id = ? ORDER BY n.seq");
  if (!s) return std::unexpected(s.error());
  s->bind(1, now).bind(2, serverId);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return {};
}

Result<void> appendChangesOfPendingBefore(SqliteDb& db, std::int64_t cutoff, std::int64_t now) {
  // The cutoff itself is included, so the delete that follows must use the same bound or rows
  // would vanish unlogged.
  auto s = db.prepare(
      "INSERT INTO changes (node_id, node_key, at) SELECT id, node_key, ? FROM pending "
      "WHERE created <= ? ORDER BY seq");
  if (!s) return std::unexpected(s.error());
  s->bind(1, now).bind(2, cutoff);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return {};
}

Result<std::int64_t> readLastChange(SqliteDb& db) {
  return integerOf(db, "SELECT coalesce(max(seq), 0) FROM changes");
}

Result<ChangeBatch> readChangesSince(SqliteDb& db, std::int64_t seq, std::size_t max) {
  // One read transaction gives every query the same snapshot, so batch.seq matches the node states
  // read with it.
  auto tx = SqliteTx::begin(db, SqliteDb::kBeginReadTx);
  if (!tx) return std::unexpected(tx.error());
  auto batch = batchAfter(db, seq, max);
  if (!batch) return batch;
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return batch;
}

Result<void> dropChangesBefore(SqliteDb& db, std::int64_t cutoff) {
  // The newest row stays however old it is: readLastChange works from the rows, and an emptied log
  // would report 0 and send readers that are up to date into a reload.
  auto s = db.prepare("DELETE FROM changes WHERE at < ? AND seq < (SELECT max(seq) FROM changes)");
  if (!s) return std::unexpected(s.error());
  s->bind(1, cutoff);
  if (auto r = s->step(); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace control
