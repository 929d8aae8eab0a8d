/*
 * Brings a PostgreSQL database to the layout this code knows, makes the network's row when asked,
 * and returns the network's prefix and secret. openPgNetwork does it all in one transaction under
 * an advisory lock: it reads the recorded version, upgrades or refuses, then reads the row back.
 * The layouts are lists of statements applied in order, and schema_version tells how far a
 * database has come. PostgreSQL undoes table changes with the rest of a transaction, so a failed
 * upgrade leaves the old layout in place.
 */
#include "control/store/postgres/pg_schema.h"

#include "control/base/crypto.h"
#include "control/store/assign.h"

namespace control {

namespace {

// The layout this build writes; each step brings the one before it up.
constexpr std::int64_t kSchemaVersion = 7;

// One key for every server of any network: the schema is the database's.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7365000001)";

// Layout 1, one statement each (PQexecParams takes one at a time).
constexpr const char* kLayout1[] = {
    R"sql(CREATE TABLE IF NOT EXISTS networks (
  id             integer PRIMARY KEY CHECK (id = 1),
  prefix         text NOT NULL,
  next_index     bigint NOT NULL,
  cluster_secret bytea NOT NULL,
  pruned_seq     bigint NOT NULL DEFAULT 0
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS settings (
  key   text PRIMARY KEY,
  value text NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS nodes (
  seq        bigserial PRIMARY KEY,
  id         text NOT NULL CONSTRAINT nodes_id_unique UNIQUE,
  node_key   bytea NOT NULL CONSTRAINT nodes_key_unique UNIQUE,
  name       text NOT NULL CONSTRAINT nodes_name_unique UNIQUE,
  os         text NOT NULL,
  addr_index bigint NOT NULL UNIQUE,
  ipv4       text NOT NULL UNIQUE,
  ipv6       text NOT NULL UNIQUE,
  ephemeral  boolean NOT NULL DEFAULT false,
  created    bigint NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS pending (
  seq      bigserial PRIMARY KEY,
  id       text NOT NULL UNIQUE,
  node_key bytea NOT NULL CONSTRAINT pending_key_unique UNIQUE,
  name     text NOT NULL,
  os       text NOT NULL,
  created  bigint NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS free_addrs (
  addr_index bigint PRIMARY KEY,
  released   bigint NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS join_keys (
  seq       bigserial PRIMARY KEY,
  digest    text NOT NULL UNIQUE,
  id        text NOT NULL UNIQUE,
  created   bigint NOT NULL,
  reusable  boolean NOT NULL,
  ephemeral boolean NOT NULL,
  expires   bigint NOT NULL,
  uses      bigint NOT NULL DEFAULT 0,
  used_by   text
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS servers (
  id            text PRIMARY KEY,
  relay_address text NOT NULL,
  lease_until   timestamptz NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS sessions (
  node_key  bytea PRIMARY KEY,
  node_id   text NOT NULL,
  server_id text NOT NULL,
  endpoints text NOT NULL,
  since     timestamptz NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS sessions_server ON sessions (server_id)",
    R"sql(CREATE TABLE IF NOT EXISTS relay_holders (
  node_key  bytea PRIMARY KEY,
  server_id text NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS relay_holders_server ON relay_holders (server_id)",
    R"sql(CREATE TABLE IF NOT EXISTS changes (
  seq      bigserial PRIMARY KEY,
  node_id  text NOT NULL,
  node_key bytea NOT NULL,
  at       timestamptz NOT NULL DEFAULT now()
))sql",
    "CREATE INDEX IF NOT EXISTS changes_at ON changes (at)",
};

// Layout 2: revoked keys stay listed; when each node was last connected.
constexpr const char* kLayout2[] = {
    "ALTER TABLE join_keys ADD COLUMN IF NOT EXISTS revoked bigint NOT NULL DEFAULT 0",
    R"sql(CREATE TABLE IF NOT EXISTS last_seen (
  node_key bytea PRIMARY KEY,
  at       bigint NOT NULL
))sql",
};

// Layout 3: tags of nodes and of join keys; the network's access policy.
constexpr const char* kLayout3[] = {
    "ALTER TABLE nodes ADD COLUMN IF NOT EXISTS tags text NOT NULL DEFAULT ''",
    "ALTER TABLE join_keys ADD COLUMN IF NOT EXISTS tags text NOT NULL DEFAULT ''",
    R"sql(CREATE TABLE IF NOT EXISTS access_policy (
  id       integer PRIMARY KEY CHECK (id = 1),
  version  bigint NOT NULL,
  document text NOT NULL
))sql",
};

// Layout 4: issuers of ID tokens and the tokens' uses.
constexpr const char* kLayout4[] = {
    R"sql(CREATE TABLE IF NOT EXISTS issuers (
  seq       bigserial PRIMARY KEY,
  name      text NOT NULL UNIQUE,
  url       text NOT NULL,
  audience  text NOT NULL,
  jwks      text NOT NULL,
  claims    text NOT NULL,
  tags      text NOT NULL,
  ephemeral boolean NOT NULL,
  created   bigint NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS id_token_uses (
  use_key text PRIMARY KEY,
  until   bigint NOT NULL
))sql",
};

// Layout 5: when each node key stops logging in.
constexpr const char* kLayout5[] = {
    R"sql(CREATE TABLE IF NOT EXISTS key_expiry (
  node_key bytea PRIMARY KEY,
  expires  bigint NOT NULL
))sql",
};

// Layout 6: the console's admin tokens and audit log.
constexpr const char* kLayout6[] = {
    R"sql(CREATE TABLE IF NOT EXISTS admin_tokens (
  name      text PRIMARY KEY,
  digest    text NOT NULL UNIQUE,
  read_only boolean NOT NULL,
  created   bigint NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS audit_log (
  seq    bigserial PRIMARY KEY,
  at     bigint NOT NULL,
  who    text NOT NULL,
  what   text NOT NULL,
  source text NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS audit_log_at ON audit_log (at)",
};

// Layout 7: node keys replaced by a newer key of their node.
constexpr const char* kLayout7[] = {
    R"sql(CREATE TABLE IF NOT EXISTS replaced_keys (
  node_key bytea PRIMARY KEY,
  node_id  text NOT NULL,
  at       bigint NOT NULL
))sql",
};

// For statements whose rows do not matter, such as taking the lock: the result is dropped and only
// an error is passed on.
Result<void> run(PgConn& conn, const char* sql) {
  if (auto r = conn.exec(sql); !r) return std::unexpected(r.error());
  return {};
}

// The recorded layout; 0 when the database holds none.
Result<std::int64_t> recordedVersion(PgConn& conn) {
  // to_regclass gives NULL for a missing table, where selecting from that table would fail and
  // abort the transaction.
  auto table = conn.exec("SELECT to_regclass('schema_version') IS NOT NULL");
  if (!table) return std::unexpected(table.error());
  if (!table->boolean(0, 0)) return 0;
  // max over an empty table is NULL, which coalesce makes 0, the same answer as for a missing
  // table.
  auto v = conn.exec("SELECT coalesce(max(version), 0) FROM schema_version");
  if (!v) return std::unexpected(v.error());
  return v->integer(0, 0);
}

// from must lie between 0 and kSchemaVersion: it serves as an index, and a higher one would run no
// step yet still be overwritten with the lower version.
Result<void> upgrade(PgConn& conn, std::int64_t from) {
  if (auto r = run(conn, "CREATE TABLE IF NOT EXISTS schema_version (version bigint NOT NULL)");
      !r) {
    return r;
  }
  // Each layout's step, in order; a database at layout N takes the steps after it.
  const std::span<const char* const> steps[] = {kLayout1, kLayout2, kLayout3, kLayout4,
                                                kLayout5, kLayout6, kLayout7};
  // A new layout needs both its list above and a higher kSchemaVersion; one without the other does
  // not compile.
  static_assert(std::size(steps) == kSchemaVersion);
  // steps counts from 0 and layouts from 1, so steps[from] is the first layout missing: from 5
  // runs kLayout6 and kLayout7, and from 0 runs all seven.
  for (std::int64_t layout = from; layout < kSchemaVersion; ++layout) {
    for (const char* sql : steps[layout]) {
      if (auto r = run(conn, sql); !r) return r;
    }
  }
  // The old version is replaced, so the table holds a single row. This shares the transaction with
  // the steps, so the number and the tables change together or not at all.
  if (auto r = run(conn, "DELETE FROM schema_version"); !r) return r;
  if (auto r = conn.exec("INSERT INTO schema_version (version) VALUES ($1)", {kSchemaVersion});
      !r) {
    return std::unexpected(r.error());
  }
  return {};
}

// The network's row, made when missing.
Result<void> ensureNetwork(PgConn& conn) {
  auto has = conn.exec("SELECT 1 FROM networks WHERE id = 1");
  if (!has) return std::unexpected(has.error());
  // An existing row is left alone: the prefix and the secret are drawn once and stay the same on
  // later starts.
  if (has->rows() > 0) return {};
  // Five random bytes behind the fixed byte 0xfd make a six-byte prefix.
  auto random = randomBytes(5);
  if (!random) return std::unexpected(random.error());
  auto secret = randomBytes(32);
  if (!secret) return std::unexpected(secret.error());
  // The id is fixed at 1 and the table's CHECK admits no other, so a database holds one network at
  // most. pruned_seq is left to its default of 0. The prefix is stored as text, the secret as raw
  // bytes.
  auto r = conn.exec(
      "INSERT INTO networks (id, prefix, next_index, cluster_secret) VALUES (1, $1, 1, $2)",
      {prefixText("\xfd" + *random), PgParam::raw(*secret)});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Given both for a database with no layout recorded and for one whose networks row is missing.
constexpr const char* kNoNetwork =
    "no network in this PostgreSQL database; vesk-mesh-control serve --listen HOST:PORT "
    "--state DIR --store URL makes one";

Result<PgNetwork> readNetwork(PgConn& conn) {
  auto row = conn.exec("SELECT prefix, cluster_secret FROM networks WHERE id = 1");
  if (!row) return std::unexpected(row.error());
  if (row->rows() == 0) return fail(kNoNetwork);
  PgNetwork n;
  n.prefixText = row->text(0, 0);
  // Only the text form is stored and the raw form is parsed from it, so the two agree. Text that
  // does not parse fails the whole read rather than giving a half-filled network.
  auto raw = parsePrefix(n.prefixText);
  if (!raw) return std::unexpected(raw.error());
  n.prefixRaw = *raw;
  n.clusterSecret = row->bytes(0, 1);
  return n;
}

}  // namespace

Result<PgNetwork> openPgNetwork(PgConn& conn, bool create) {
  auto tx = PgTx::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  // The lock must come before the version is read: two servers starting at once could otherwise
  // both see layout 0 and both run the steps. It belongs to the transaction, so PostgreSQL frees
  // it at commit or rollback and no unlock is needed.
  if (auto r = run(conn, kSchemaLock); !r) return std::unexpected(r.error());
  auto version = recordedVersion(conn);
  if (!version) return std::unexpected(version.error());
  // Checked whether or not create is set, and before anything is written: a database at layout 8
  // is refused by code that knows 7, and keeps its tables and its version.
  if (*version > kSchemaVersion) {
    return fail("the PostgreSQL database holds a newer layout (" + std::to_string(*version) +
                ") than this vesk-mesh-control knows (" + std::to_string(kSchemaVersion) + ")");
  }
  // Without create, no table or row is changed: the database must be at the current layout
  // already, or the caller gets a message saying what is wrong.
  if (!create) {
    if (*version == 0) return fail(kNoNetwork);
    if (*version < kSchemaVersion) {
      return fail(
          "the PostgreSQL database holds an older layout; vesk-mesh-control serve "
          "brings it up to date");
    }
  } else {
    if (*version < kSchemaVersion) {
      if (auto r = upgrade(conn, *version); !r) return std::unexpected(r.error());
    }
    // Runs even when no upgrade was needed, since a current layout does not prove that the
    // network's row exists.
    if (auto r = ensureNetwork(conn); !r) return std::unexpected(r.error());
  }
  auto network = readNetwork(conn);
  if (!network) return network;
  // The network is handed out only after the commit succeeds, so no caller works with a prefix and
  // secret that were never stored.
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return network;
}

}  // namespace control
