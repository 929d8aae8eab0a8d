/*
 * Appends node changes to a log, notifies listeners, and answers what changed after a given
 * sequence number. A reader passes the last number it has seen and gets each changed node's
 * present state, not its history, or an order to reload everything when the log cannot serve it.
 * Pruning deletes old rows and records how far it went in pruned_seq, which pgChangesSince checks.
 * Changes of the policy travel in the same log under a reserved id.
 */
#include "control/store/postgres/pg_changes.h"

#include "control/base/crypto.h"
#include "control/store/endpoints_column.h"
#include "control/store/postgres/pg_node_rows.h"
#include "control/store/tags_column.h"

namespace control {

namespace {

// Held until the transaction ends, so there is no unlock; every appender has to use this same
// number.
constexpr const char* kAppendLock = "SELECT pg_advisory_xact_lock(7365000002)";

// One change's node with its registered row, session and pending row, each
// NULL when missing.
constexpr const char* kChangedNodes = R"sql(
WITH c AS (
  SELECT node_id, node_key, max(seq) AS newest FROM changes WHERE seq > $1
  GROUP BY node_id, node_key
)
SELECT c.node_id, c.node_key, n.id IS NOT NULL, n.name, n.os, n.ipv4, n.ipv6, n.ephemeral,
       s.server_id, s.endpoints, p.id IS NOT NULL, p.name, p.os, n.tags
FROM c LEFT JOIN nodes n ON n.id = c.node_id
       LEFT JOIN sessions s ON s.node_key = n.node_key
       LEFT JOIN pending p ON p.id = c.node_id
ORDER BY c.newest
)sql";

// Builds the change from one kChangedNodes row, whose column order the numbers here follow. A
// registered row wins over a pending one; with neither, state stays empty, which tells the reader
// that the node is gone.
NodeChange changeOf(const PgResult& r, int row) {
  NodeChange c{r.text(row, 0), r.bytes(row, 1), std::nullopt};
  NodeState s;
  s.record.id = c.nodeId;
  s.record.nodeKey = c.nodeKey;
  if (r.boolean(row, 2)) {
    s.record.name = r.text(row, 3);
    s.record.os = r.text(row, 4);
    s.record.ipv4 = r.text(row, 5);
    s.record.ipv6 = r.text(row, 6);
    s.record.ephemeral = r.boolean(row, 7);
    s.record.tags = tagsOf(r.text(row, 13));
    // The session is outer-joined, so a NULL server id means the node has none and is offline.
    s.online = !r.isNull(row, 8);
    if (s.online) {
      s.serverId = r.text(row, 8);
      s.endpoints = endpointsOf(r.text(row, 9));
    }
    c.state = std::move(s);
  } else if (r.boolean(row, 10)) {
    s.record.name = r.text(row, 11);
    s.record.os = r.text(row, 12);
    s.record.pending = true;
    c.state = std::move(s);
  }
  return c;
}

}  // namespace

Result<void> pgAppendChanges(PgConn& conn, const std::vector<PgChangedNode>& nodes) {
  if (nodes.empty()) return {};
  if (auto r = conn.exec(kAppendLock); !r) return std::unexpected(r.error());
  std::vector<std::string> ids, keys;
  for (const auto& [id, key] : nodes) {
    ids.push_back(id);
    // Keys are raw bytes, which a text array cannot carry; the statement decodes the hex again.
    keys.push_back(hexEncode(key));
  }
  // WITH ORDINALITY keeps the order of the list, so sequence numbers follow it. Notifications are
  // made from the inserted rows, in the same statement.
  auto r = conn.exec(
      "WITH logged AS (INSERT INTO changes (node_id, node_key) "
      "SELECT id, decode(key, 'hex') FROM unnest($1::text[], $2::text[]) WITH ORDINALITY "
      "AS t(id, key, ord) ORDER BY ord RETURNING node_id) "
      "SELECT pg_notify('mesh_nodes', node_id) FROM logged",
      {pgTextArray(ids), pgTextArray(keys)});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::int64_t> pgLastChange(PgConn& conn) {
  auto r = conn.exec("SELECT coalesce(max(seq), 0) FROM changes");
  if (!r) return std::unexpected(r.error());
  return r->integer(0, 0);
}

Result<ChangeBatch> pgChangesSince(PgConn& conn, std::int64_t seq, std::size_t max) {
  // One snapshot for both queries: otherwise a change committed between them could be listed
  // although batch.seq does not cover it.
  auto tx = PgTx::begin(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  if (!tx) return std::unexpected(tx.error());
  auto head = conn.exec(
      "SELECT coalesce((SELECT max(seq) FROM changes), 0), "
      "(SELECT pruned_seq FROM networks WHERE id = 1), "
      "(SELECT count(DISTINCT node_id) FROM changes WHERE seq > $1)",
      {seq});
  if (!head) return std::unexpected(head.error());
  ChangeBatch batch;
  batch.seq = head->integer(0, 0);
  const std::int64_t pruned = head->integer(0, 1);
  const auto nodes = static_cast<std::uint64_t>(head->integer(0, 2));
  if (seq == batch.seq) return batch;
  // With pruned = 50, a reader at 50 has missed nothing, but one at 49 may lack change 50 and must
  // reload. The same goes for a reader ahead of the log, or when more than `max` nodes changed.
  if (seq > batch.seq || seq < pruned || nodes > max) {
    batch.reloadAll = true;
    return batch;
  }
  auto rows = conn.exec(kChangedNodes, {seq});
  if (!rows) return std::unexpected(rows.error());
  for (int i = 0; i < rows->rows(); ++i) {
    if (rows->text(i, 0) == kPolicyChangeId) {
      batch.policyChanged = true;
    } else {
      batch.changes.push_back(changeOf(*rows, i));
    }
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return batch;
}

Result<void> pgPruneChanges(PgConn& conn, std::int64_t olderThanSeconds) {
  // The newest row stays however old it is; with an empty log the head would read as 0 and readers
  // would seem to be ahead of it. When nothing was deleted, coalesce gives 0 and greatest keeps
  // the old mark.
  auto r = conn.exec(
      "WITH gone AS (DELETE FROM changes WHERE at < now() - $1::bigint * interval '1 second' "
      "AND seq < (SELECT max(seq) FROM changes) RETURNING seq) "
      "UPDATE networks SET pruned_seq = greatest(pruned_seq, "
      "(SELECT coalesce(max(seq), 0) FROM gone)) WHERE id = 1",
      {olderThanSeconds});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace control
