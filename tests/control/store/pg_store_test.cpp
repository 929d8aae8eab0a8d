// What only the PostgreSQL store has: URLs and their errors, the layout's
// record, change feeds that wake on commits of other connections, and a
// database that stops or restarts under a store.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "control/base/crypto.h"
#include "control/store/store.h"
#include "fresh_store.h"
#include "pg_cluster.h"

namespace controltest {
namespace {

// Waits for the feed to be readable and drains it; false when it failed or
// nothing came within the bound (a hang guard, not a speed goal).
control::Result<bool> wake(control::ChangeFeed& feed) {
  pollfd p{feed.fd(), POLLIN, 0};
  if (::poll(&p, 1, 10'000) <= 0) return false;
  auto r = feed.drain();
  if (!r) return std::unexpected(r.error());
  return true;
}

// Whether the feed fails within a few wakes (the server's farewell may come
// a moment before the connection's end).
bool failsSoon(control::ChangeFeed& feed) {
  for (int i = 0; i < 5; ++i) {
    auto r = wake(feed);
    if (!r) return true;
  }
  return false;
}

// Runs SQL on the database as an operator would.
void runSql(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
}

TEST(PostgresStore, UrlsThatAreRefusedSayWhyAndKeepThePassword) {
  ASSERT_TRUE(vesktest::PgCluster::shared());
  const std::string empty = vesktest::PgCluster::shared()->freshDatabase();
  struct Case {
    const char* what;
    std::string url;
    bool create;
    const char* says;
  };
  const Case cases[] = {
      {"not a PostgreSQL URL", "mysql://u:hunter22@127.0.0.1/x", true, "postgres://"},
      {"nobody listens", "postgresql://u:hunter22@127.0.0.1:1/x", true, "cannot connect"},
      {"no network without create", empty, false, "no network in this PostgreSQL database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = control::openPostgresStore(c.url, c.create);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find(c.says), std::string::npos) << s.error().message;
    EXPECT_EQ(s.error().message.find("hunter22"), std::string::npos) << s.error().message;
    EXPECT_FALSE(s.error().forClient);
  }
  auto made = control::openStore({"", empty}, true);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(control::openPostgresStore(empty, false));
}

TEST(PostgresStore, ANewerLayoutIsRefusedAndTheCurrentOneKept) {
  auto fresh = makeFreshStore(StoreKind::Postgres);
  ASSERT_TRUE(fresh);
  auto store = fresh->open();
  ASSERT_TRUE(store);
  auto p = store->addPending({std::string(32, 'p'), "p", "linux"}, {});
  ASSERT_TRUE(p);
  store = fresh->open();  // the layout is current: nothing is made again
  ASSERT_TRUE(store);
  auto again = store->findByKey(std::string(32, 'p'));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->id, p->id);
  runSql(fresh->location().url, "UPDATE schema_version SET version = version + 1");
  auto newer = control::openPostgresStore(fresh->location().url, true);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().message.find("newer layout"), std::string::npos);
}

// A database of the first layout (no revoked keys, no last seen, no key
// expiries): the short
// commands' opening refuses it, serve's brings it up keeping its rows.
TEST(PostgresStore, TheFirstLayoutIsBroughtUpToDateByServeOnly) {
  auto fresh = makeFreshStore(StoreKind::Postgres);
  ASSERT_TRUE(fresh);
  auto store = fresh->open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->addJoinKey(control::sha256Hex("first"), {.reusable = true}));
  store.reset();
  const std::string url = fresh->location().url;
  runSql(url,
         "ALTER TABLE join_keys DROP COLUMN revoked; DROP TABLE last_seen; "
         "DROP TABLE key_expiry; UPDATE schema_version SET version = 1");
  auto shortCommand = control::openPostgresStore(url, false);
  ASSERT_FALSE(shortCommand);
  EXPECT_NE(shortCommand.error().message.find("older layout"), std::string::npos);
  auto serve = control::openPostgresStore(url, true);
  ASSERT_TRUE(serve) << serve.error().message;
  auto keys = (*serve)->joinKeys();
  ASSERT_TRUE(keys && keys->size() == 1);
  EXPECT_EQ(keys->front().revoked, 0);
  ASSERT_TRUE((*serve)->revokeJoinKey(keys->front().id));
  auto seen = (*serve)->lastSeen();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->empty());
  auto expiries = (*serve)->keyExpiries();
  ASSERT_TRUE(expiries) << expiries.error().message;
  EXPECT_TRUE(expiries->empty());
}

// The first column of the first row of a query, as text.
std::string valueOf(PGconn* c, const char* sql) {
  PGresult* r = PQexec(c, sql);
  std::string v = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return v;
}

// A session written while another connection removes its node waits for
// that removal, and then writes nothing: no session outlives its node.
TEST(PostgresStore, ASessionWaitsForTheRemovalOfItsNodeAndIsNotWritten) {
  auto fresh = makeFreshStore(StoreKind::Postgres);
  ASSERT_TRUE(fresh);
  auto store = fresh->open();
  ASSERT_TRUE(store);
  const std::string digest = control::sha256Hex("k");
  ASSERT_TRUE(store->addJoinKey(digest, {}));
  const std::string key(32, 'a');
  ASSERT_TRUE(store->registerWithJoinKey({key, "a", "linux"}, digest));
  PGconn* remover = PQconnectdb(fresh->location().url.c_str());
  PGconn* watcher = PQconnectdb(fresh->location().url.c_str());
  ASSERT_EQ(PQstatus(remover), CONNECTION_OK);
  PQclear(PQexec(remover, "BEGIN"));
  PQclear(PQexec(remover, "DELETE FROM nodes"));
  control::Result<void> written;
  std::atomic<bool> done = false;
  std::thread writer([&] {
    const control::SessionUpdate u{key, true, {"10.0.0.1:1"}};
    written = store->applySessions("s1", std::span(&u, 1));
    done = true;
  });
  // Until the writer waits on the removal's lock (or, wrongly, did not).
  while (!done && valueOf(watcher,
                          "SELECT count(*) FROM pg_stat_activity "
                          "WHERE wait_event_type = 'Lock'") == "0") {
    std::this_thread::yield();
  }
  PQclear(PQexec(remover, "COMMIT"));
  writer.join();
  EXPECT_TRUE(written) << written.error().message;
  EXPECT_EQ(valueOf(watcher, "SELECT count(*) FROM sessions"), "0");
  PQfinish(remover);
  PQfinish(watcher);
}

TEST(PostgresStore, AFeedWakesWhenAnotherConnectionCommits) {
  auto fresh = makeFreshStore(StoreKind::Postgres);
  ASSERT_TRUE(fresh);
  auto store = fresh->open();
  auto other = fresh->open();
  ASSERT_TRUE(store && other);
  auto feed = store->openChangeFeed();
  ASSERT_TRUE(feed) << feed.error().message;
  ASSERT_GE((*feed)->fd(), 0);
  auto before = store->lastChange();
  ASSERT_TRUE(before);
  auto p = other->addPending({std::string(32, 'p'), "p", "linux"}, {});
  ASSERT_TRUE(p);
  auto woke = wake(**feed);
  ASSERT_TRUE(woke) << woke.error().message;
  EXPECT_TRUE(*woke);
  auto batch = store->changesSince(*before, 100);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->changes.size(), 1u);
  EXPECT_EQ(batch->changes[0].nodeId, p->id);
}

// Stops and restarts the binary's shared cluster; the databases of other
// cases outlive that.
TEST(PostgresStore, AStoppedDatabaseFailsTheFeedAndARestartedOneServesAgain) {
  vesktest::PgCluster* cluster = vesktest::PgCluster::shared();
  ASSERT_TRUE(cluster);
  auto fresh = makeFreshStore(StoreKind::Postgres);
  ASSERT_TRUE(fresh);
  auto store = fresh->open();
  ASSERT_TRUE(store);
  auto feed = store->openChangeFeed();
  ASSERT_TRUE(feed);
  ASSERT_TRUE(cluster->stop());
  EXPECT_TRUE(failsSoon(**feed)) << "the feed went on after the database stopped";
  EXPECT_FALSE(store->nodes());
  ASSERT_TRUE(cluster->start()) << cluster->logTail();
  // The store's connection is made again at its next call.
  auto p = store->addPending({std::string(32, 'p'), "p", "linux"}, {});
  ASSERT_TRUE(p) << p.error().message;
  auto newFeed = store->openChangeFeed();
  ASSERT_TRUE(newFeed) << newFeed.error().message;
  auto other = fresh->open();
  ASSERT_TRUE(other && other->approve(p->id));
  auto again = wake(**newFeed);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(*again);
  ASSERT_TRUE(cluster->restart()) << cluster->logTail();
  EXPECT_TRUE(failsSoon(**newFeed));
  EXPECT_TRUE(store->nodes() || store->nodes());  // one failed call at most, then served
}

}  // namespace
}  // namespace controltest
