// The store in one SQLite database: WAL mode with full sync, so a commit is on
// disk when it returns, and the short commands can write while the server
// runs.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "control/assign.h"
#include "control/crypto.h"
#include "control/sqlite_db.h"
#include "control/store.h"

namespace control {

namespace {

// Keeps nodes, join keys and the network's address state in SQLite, and hands nodes out as
// NodeRecord values. openSqliteStore makes the folder, opens the database and runs init, which
// must succeed before any other call because it loads the prefix that insertNode builds addresses
// from. Methods that change nodes work inside a SqliteTx and commit last, so an error return on
// the way leaves without a commit. A running server learns of another process's writes through
// changeMark.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS nodes (
  seq        INTEGER PRIMARY KEY AUTOINCREMENT,
  id         TEXT NOT NULL UNIQUE,
  node_key   BLOB NOT NULL UNIQUE,
  name       TEXT NOT NULL UNIQUE,
  os         TEXT NOT NULL,
  addr_index INTEGER NOT NULL UNIQUE,
  ipv4       TEXT NOT NULL UNIQUE,
  ipv6       TEXT NOT NULL UNIQUE,
  pending    INTEGER NOT NULL,
  created    INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS join_keys (
  digest  TEXT PRIMARY KEY,
  created INTEGER NOT NULL,
  used_by TEXT
);
)sql";

// The order is fixed by recordOf, which reads these columns by position; change both together.
constexpr const char* kNodeColumns = "id, name, node_key, os, ipv4, ipv6, pending";

// Works only on a row selected with kNodeColumns. Column 6 is the pending flag, stored as 0 or 1.
NodeRecord recordOf(const SqliteStmt& s) {
  return NodeRecord{s.text(0), s.text(1), s.text(2),        s.text(3),
                    s.text(4), s.text(5), s.integer(6) != 0};
}

// Wall-clock seconds, since the value is kept on disk and must still mean something after a
// restart.
std::int64_t now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(SqliteDb db) : db_(std::move(db)) {}

  Result<void> init() {
    // The timeout comes first, so that the statements after it wait up to 10 seconds for another
    // process's lock before they fail. All this stands outside the transaction because SQLite
    // cannot switch to WAL inside one.
    if (auto r = db_.exec("PRAGMA busy_timeout = 10000; PRAGMA journal_mode = WAL;"
                          "PRAGMA synchronous = FULL;");
        !r) {
      return r;
    }
    // One transaction covers the tables, the prefix and the counter, so no other connection sees a
    // prefix without its next_index.
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = db_.exec(kSchema); !r) return r;
    auto current = meta("prefix");
    if (!current) return std::unexpected(current.error());
    // Empty means that the row is missing, thus a new database. Later opens keep the stored
    // prefix; a new one would no longer fit the addresses already given out.
    if (current->empty()) {
      auto random = randomBytes(5);
      if (!random) return std::unexpected(random.error());
      // The byte fd and 40 random bits make a 48-bit prefix from IPv6's unique local range.
      std::string prefix = "\xfd" + *random;
      if (auto r = setMeta("prefix", prefixText(prefix)); !r) return r;
      if (auto r = setMeta("next_index", "1"); !r) return r;
    }
    if (auto r = tx->commit(); !r) return r;
    // Read back from the table, so new and existing databases take the same path and a stored text
    // that does not parse stops the opening.
    auto text = meta("prefix");
    if (!text) return std::unexpected(text.error());
    auto raw = parsePrefix(*text);
    if (!raw) return std::unexpected(raw.error());
    prefixRaw_ = *raw;
    prefixText_ = *text;
    return {};
  }

  Result<std::string> prefix() override { return prefixText_; }

  // Takes the digest, so the key itself is not in the database. Adding the same digest twice fails
  // on the primary key.
  Result<void> addJoinKey(const std::string& digestHex) override {
    auto s = db_.prepare("INSERT INTO join_keys (digest, created) VALUES (?, ?)");
    if (!s) return std::unexpected(s.error());
    s->bind(1, digestHex).bind(2, now());
    if (auto r = s->step(); !r) return std::unexpected(r.error());
    return {};
  }

  // Approves or inserts the node first, because the join key's row records the node's id, and
  // claims the key after that. If the key turns out bad, the return without commit must undo the
  // node's row too; this relies on SqliteTx dropping uncommitted work.
  Result<NodeRecord> registerWithJoinKey(const NewNode& node,
                                         const std::string& digestHex) override {
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    auto existing = findByKey(node.nodeKey);
    if (!existing) return std::unexpected(existing.error());
    // The node may have been approved since the caller looked. Failing here leaves the join key
    // unused.
    if (*existing && !(*existing)->pending) return fail("node key already registered");
    std::string id = *existing ? (*existing)->id : std::string();
    if (!*existing) {
      auto added = insertNode(node, false);
      if (!added) return std::unexpected(added.error());
      id = added->id;
    } else {
      // A waiting node keeps its id, name and addresses; only the flag changes.
      auto s = db_.prepare("UPDATE nodes SET pending = 0 WHERE id = ?");
      if (!s) return std::unexpected(s.error());
      s->bind(1, id);
      if (auto r = s->step(); !r) return std::unexpected(r.error());
    }
    // The test for NULL makes the key good for one use: the first update sets used_by, and a
    // second one matches no row.
    auto use = db_.prepare("UPDATE join_keys SET used_by = ? WHERE digest = ? AND used_by IS NULL");
    if (!use) return std::unexpected(use.error());
    use->bind(1, id).bind(2, digestHex);
    if (auto r = use->step(); !r) return std::unexpected(r.error());
    // Must directly follow the update, as it reports on the latest change. The digest is the
    // primary key, so the count is 1 or 0, and 0 covers both an unknown and a used key.
    if (db_.changes() != 1) return fail("join key refused: unknown or already used");
    auto record = findById(id);
    if (!record) return std::unexpected(record.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return *record;
  }

  Result<NodeRecord> addPending(const NewNode& node) override {
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    auto added = insertNode(node, true);
    if (!added) return std::unexpected(added.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return *added;
  }

  Result<NodeRecord> approve(const std::string& id) override {
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    // With the test of pending, approving a node twice fails in the same way as an unknown id.
    auto s = db_.prepare("UPDATE nodes SET pending = 0 WHERE id = ? AND pending = 1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, id);
    if (auto r = s->step(); !r) return std::unexpected(r.error());
    if (db_.changes() != 1) return fail("no pending node has the id " + id);
    auto record = findById(id);
    if (!record) return std::unexpected(record.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return *record;
  }

  Result<NodeRecord> remove(const std::string& id) override {
    auto tx = SqliteTx::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    // Read before the delete, since the caller gets the removed record back. It also turns an
    // unknown id into an error. Only the node's row goes: next_index is not turned back, and a
    // join key the node used stays used.
    auto record = findById(id);
    if (!record) return std::unexpected(record.error());
    auto s = db_.prepare("DELETE FROM nodes WHERE id = ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, id);
    if (auto r = s->step(); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return *record;
  }

  // An unknown key is an empty optional, not an error, unlike an unknown id in findById.
  Result<std::optional<NodeRecord>> findByKey(const std::string& nodeKey) override {
    auto s = db_.prepare(std::string("SELECT ") + kNodeColumns + " FROM nodes WHERE node_key = ?");
    if (!s) return std::unexpected(s.error());
    // Must be bound as a blob: the column holds blobs, and in SQLite a text never equals a blob,
    // even with the same bytes.
    s->bindBlob(1, nodeKey);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<NodeRecord>();
    return std::optional<NodeRecord>(recordOf(*s));
  }

  // In the order the rows were added, with pending nodes among them; callers that want approved
  // ones must filter.
  Result<std::vector<NodeRecord>> nodes() override {
    auto s = db_.prepare(std::string("SELECT ") + kNodeColumns + " FROM nodes ORDER BY seq");
    if (!s) return std::unexpected(s.error());
    std::vector<NodeRecord> out;
    for (;;) {
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.push_back(recordOf(*s));
    }
    return out;
  }

  // SQLite changes this number when another connection commits, but not for commits of this one,
  // so the server's own writes do not set off a reload. Only a comparison with an earlier value
  // from the same connection means anything.
  Result<std::uint64_t> changeMark() override {
    auto s = db_.prepare("PRAGMA data_version");
    if (!s) return std::unexpected(s.error());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    return static_cast<std::uint64_t>(s->integer(0));
  }

 private:
  // A missing key gives an empty string, which init takes for a new database and insertNode for a
  // damaged counter.
  Result<std::string> meta(const std::string& key) {
    auto s = db_.prepare("SELECT value FROM meta WHERE key = ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, key);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    return *row ? s->text(0) : std::string();
  }

  Result<void> setMeta(const std::string& key, const std::string& value) {
    auto s = db_.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
    if (!s) return std::unexpected(s.error());
    s->bind(1, key).bind(2, value);
    if (auto r = s->step(); !r) return std::unexpected(r.error());
    return {};
  }

  Result<NodeRecord> findById(const std::string& id) {
    auto s = db_.prepare(std::string("SELECT ") + kNodeColumns + " FROM nodes WHERE id = ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, id);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("no node has the id " + id);
    return recordOf(*s);
  }

  Result<bool> nameTaken(const std::string& name) {
    auto s = db_.prepare("SELECT 1 FROM nodes WHERE name = ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, name);
    // True when a row came back; the row's content does not matter.
    return s->step();
  }

  // Inside a transaction: a new row with a fresh id, a unique name and the
  // next address index.
  Result<NodeRecord> insertNode(const NewNode& node, bool pending) {
    NodeRecord r;
    r.nodeKey = node.nodeKey;
    r.os = node.os;
    r.pending = pending;
    auto random = randomBytes(6);
    if (!random) return std::unexpected(random.error());
    r.id = hexEncode(*random);
    // Tries candidates from 1 upwards until one is free. Pending nodes count as well, so a waiting
    // node already holds its name.
    for (int n = 1;; ++n) {
      r.name = nameCandidate(node.name, n);
      auto taken = nameTaken(r.name);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) break;
    }
    auto next = meta("next_index");
    if (!next) return std::unexpected(next.error());
    std::uint32_t index = 0;
    auto [end, ec] = std::from_chars(next->data(), next->data() + next->size(), index);
    // The whole text must be a number from 1 up that fits 32 bits. An empty text or 4294967296
    // gives an error code, 12x stops before its end, and 0 is refused by itself.
    if (ec != std::errc() || end != next->data() + next->size() || index == 0) {
      return fail("database: the next address index is damaged");
    }
    if (index > kMaxAddressIndex) return fail("the network has no free addresses left");
    r.ipv4 = ipv4ForIndex(index);
    r.ipv6 = ipv6ForIndex(prefixRaw_, index);
    // Moved on in the same transaction as the insert below, so an index is not used up by a node
    // that was never stored.
    if (auto s = setMeta("next_index", std::to_string(nextAddressIndex(index))); !s) {
      return std::unexpected(s.error());
    }
    auto s = db_.prepare(
        "INSERT INTO nodes (id, node_key, name, os, addr_index, ipv4, ipv6, pending, created) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!s) return std::unexpected(s.error());
    // Parameters count from 1, while the columns in recordOf count from 0.
    s->bind(1, r.id).bindBlob(2, r.nodeKey).bind(3, r.name).bind(4, r.os);
    s->bind(5, static_cast<std::int64_t>(index)).bind(6, r.ipv4).bind(7, r.ipv6);
    s->bind(8, std::int64_t{pending ? 1 : 0}).bind(9, now());
    if (auto st = s->step(); !st) return std::unexpected(st.error());
    return r;
  }

  SqliteDb db_;
  // The parsed form for computing addresses, next to the text form that prefix returns; both are
  // set once, at the end of init.
  std::string prefixRaw_;
  std::string prefixText_;
};

}  // namespace

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& dir) {
  // Creates one level only, open to the owner alone; a folder that exists already keeps its mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("state folder " + dir + ": " + std::strerror(errno));
  }
  auto db = SqliteDb::open(dir + "/control.db");
  if (!db) return std::unexpected(db.error());
  auto store = std::make_unique<SqliteStore>(std::move(*db));
  // The store is handed out only once init has succeeded, so callers never hold one without tables
  // or prefix.
  if (auto r = store->init(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace control
