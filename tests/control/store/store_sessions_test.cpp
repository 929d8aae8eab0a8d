// The store's state of several servers: sessions, leases, relay holders, the
// change log and the shared secret, used directly.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <thread>

#include "control/base/crypto.h"
#include "control/store/store.h"
#include "fresh_store.h"

namespace controltest {
namespace {

std::string key(char k) {
  return std::string(32, k);
}

// Every case runs on both stores.
class StoreSessions : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    fresh = makeFreshStore(GetParam());
    ASSERT_TRUE(fresh);
    store = fresh->open();
    ASSERT_TRUE(store);
  }

  // Registers a node with a fresh one-use key.
  control::NodeRecord join(char k, const std::string& name) {
    std::string digest = control::sha256Hex("key-" + std::to_string(++keysMade));
    EXPECT_TRUE(store->addJoinKey(digest, {}));
    auto r = store->registerWithJoinKey({key(k), name, "linux"}, digest);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : control::NodeRecord{};
  }

  void live(const std::string& server, std::int64_t seconds = 60) {
    ASSERT_TRUE(store->renewLease({server, server + ".example:443"}, seconds));
  }

  void session(const std::string& server, char k, bool online,
               std::vector<std::string> endpoints = {}) {
    control::SessionUpdate u{key(k), online, std::move(endpoints)};
    auto r = store->applySessions(server, std::span(&u, 1));
    ASSERT_TRUE(r) << r.error().message;
  }

  // Node key to state, from the full load.
  std::map<std::string, control::NodeState> states() {
    auto all = store->nodeStates();
    EXPECT_TRUE(all) << all.error().message;
    std::map<std::string, control::NodeState> out;
    if (all) {
      for (auto& s : *all) out[s.record.nodeKey] = s;
    }
    return out;
  }

  // The node keys of the changes after `seq`, in the batch's order.
  std::vector<std::string> changedKeys(std::int64_t seq) {
    auto batch = store->changesSince(seq, 1000);
    EXPECT_TRUE(batch) << batch.error().message;
    std::vector<std::string> out;
    if (batch) {
      EXPECT_FALSE(batch->reloadAll);
      for (const auto& c : batch->changes) out.push_back(c.nodeKey);
    }
    return out;
  }

  std::int64_t last() {
    auto l = store->lastChange();
    EXPECT_TRUE(l) << l.error().message;
    return l ? *l : -1;
  }

  std::unique_ptr<FreshStore> fresh;
  std::unique_ptr<control::Store> store;
  int keysMade = 0;
};

INSTANTIATE_TEST_SUITE_P(, StoreSessions, bothStores(), storeKindName);

struct SessionStep {
  const char* server;
  bool online;
  std::vector<std::string> endpoints;
};

TEST_P(StoreSessions, SessionsMoveBetweenServersAndEndOnlyOnTheirOwn) {
  struct Case {
    const char* what;
    std::vector<SessionStep> steps;
    const char* server;  // holding the session at the end; "" offline
    std::vector<std::string> endpoints;
    std::int64_t changes;  // logged by the steps
  };
  const Case cases[] = {
      {"online",
       {{"s1", true, {"10.0.0.1:41641", "127.0.0.1:41641"}}},
       "s1",
       {"10.0.0.1:41641", "127.0.0.1:41641"},
       1},
      {"the same report again changes nothing",
       {{"s1", true, {"10.0.0.1:1"}}, {"s1", true, {"10.0.0.1:1"}}},
       "s1",
       {"10.0.0.1:1"},
       1},
      {"new endpoints",
       {{"s1", true, {"10.0.0.1:1"}}, {"s1", true, {"10.0.0.2:2"}}},
       "s1",
       {"10.0.0.2:2"},
       2},
      {"another server takes over",
       {{"s1", true, {"10.0.0.1:1"}}, {"s2", true, {"10.0.0.2:2"}}},
       "s2",
       {"10.0.0.2:2"},
       2},
      {"the own server ends it", {{"s1", true, {"10.0.0.1:1"}}, {"s1", false, {}}}, "", {}, 2},
      {"another server cannot end it",
       {{"s1", true, {"10.0.0.1:1"}}, {"s2", false, {}}},
       "s1",
       {"10.0.0.1:1"},
       1},
      {"the old server's end after a take-over",
       {{"s1", true, {"10.0.0.1:1"}}, {"s2", true, {"10.0.0.2:2"}}, {"s1", false, {}}},
       "s2",
       {"10.0.0.2:2"},
       2},
      {"offline when never online", {{"s1", false, {}}}, "", {}, 0},
  };
  join('a', "a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session("s1", 'a', false);
    session("s2", 'a', false);
    std::int64_t before = last();
    for (const SessionStep& s : c.steps) session(s.server, 'a', s.online, s.endpoints);
    control::NodeState a = states()[key('a')];
    EXPECT_EQ(a.serverId, c.server);
    EXPECT_EQ(a.online, *c.server != '\0');
    EXPECT_EQ(a.endpoints, c.endpoints);
    EXPECT_EQ(last() - before, c.changes);
  }
}

TEST_P(StoreSessions, UnknownAndPendingKeysAreSkippedInABatch) {
  join('a', "a");
  ASSERT_TRUE(store->addPending({key('p'), "p", "linux"}, {}));
  std::int64_t before = last();
  const control::SessionUpdate batch[] = {
      {key('u'), true, {"10.0.0.9:9"}},
      {key('p'), true, {"10.0.0.8:8"}},
      {key('a'), true, {"10.0.0.1:1"}},
  };
  ASSERT_TRUE(store->applySessions("s1", batch));
  EXPECT_EQ(changedKeys(before), std::vector<std::string>{key('a')});
  auto all = states();
  ASSERT_EQ(all.size(), 2u);  // no row for the unknown key
  EXPECT_TRUE(all[key('a')].online);
  EXPECT_TRUE(all[key('p')].record.pending);
  EXPECT_FALSE(all[key('p')].online);
}

TEST_P(StoreSessions, LapsedServersGoWithTheirSessionsAndRelayHolders) {
  for (char k : {'a', 'b', 'c'}) join(k, std::string(1, k));
  live("dead", -10);
  live("alive");
  session("dead", 'a', true, {"10.0.0.1:1"});
  session("dead", 'b', true, {"10.0.0.2:2"});
  session("alive", 'c', true, {"10.0.0.3:3"});
  ASSERT_TRUE(store->setRelayHolder(key('a'), "dead"));
  ASSERT_TRUE(store->setRelayHolder(key('c'), "alive"));
  std::int64_t before = last();

  auto gone = store->expireServers();
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(*gone, std::vector<std::string>{"dead"});
  auto all = states();
  EXPECT_FALSE(all[key('a')].online);
  EXPECT_FALSE(all[key('b')].online);
  EXPECT_EQ(all[key('c')].serverId, "alive");
  EXPECT_EQ(changedKeys(before), (std::vector<std::string>{key('a'), key('b')}));
  // Renewed, the server is live again, but what it held went with it.
  live("dead");
  EXPECT_FALSE(store->relayHolder(key('a'))->has_value());
  EXPECT_TRUE(store->expireServers()->empty());

  before = last();
  ASSERT_TRUE(store->dropServer("alive"));
  EXPECT_FALSE(states()[key('c')].online);
  EXPECT_FALSE(store->relayHolder(key('c'))->has_value());
  EXPECT_EQ(changedKeys(before), std::vector<std::string>{key('c')});
}

TEST_P(StoreSessions, RelayHolderIsOnlyALiveServer) {
  struct Case {
    const char* what;
    const char* holder;   // set by this server; "" none
    const char* clearer;  // then cleared by this one; "" none
    const char* found;    // the holder relayHolder gives; "" none
  };
  const Case cases[] = {
      {"held by a live server", "alive", "", "alive"},
      {"held by a lapsed server not yet expired", "lapsed", "", ""},
      {"held by a server that never had a lease", "unknown", "", ""},
      {"cleared by its holder", "alive", "alive", ""},
      {"cleared by another server", "alive", "other", "alive"},
      {"never held", "", "", ""},
  };
  live("alive");
  live("other");
  live("lapsed", -10);
  char k = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++k;
    if (*c.holder != '\0') {
      ASSERT_TRUE(store->setRelayHolder(key(k), c.holder));
    }
    if (*c.clearer != '\0') {
      ASSERT_TRUE(store->clearRelayHolder(key(k), c.clearer));
    }
    auto found = store->relayHolder(key(k));
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->has_value() ? (*found)->id : "", c.found);
    if (found->has_value()) {
      EXPECT_EQ((*found)->relayAddress, std::string(c.found) + ".example:443");
    }
  }
}

TEST_P(StoreSessions, ChangesGiveEachNodeOnceWithItsStateNow) {
  std::int64_t start = last();
  control::NodeRecord a = join('a', "a");
  control::NodeRecord b = join('b', "b");
  session("s1", 'a', true, {"10.0.0.1:1"});
  session("s1", 'b', true, {"10.0.0.2:2"});
  session("s1", 'a', true, {"10.0.0.1:2"});
  auto p = store->addPending({key('p'), "p", "linux"}, {});
  auto q = store->addPending({key('q'), "q", "linux"}, {});
  ASSERT_TRUE(p && q);
  ASSERT_TRUE(store->approve(q->id));
  ASSERT_TRUE(store->remove(b.id));

  auto batch = store->changesSince(start, 1000);
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_FALSE(batch->reloadAll);
  EXPECT_EQ(batch->seq, last());
  ASSERT_EQ(batch->changes.size(), 4u);  // newest change last
  const control::NodeChange& ca = batch->changes[0];
  EXPECT_EQ(ca.nodeId, a.id);
  ASSERT_TRUE(ca.state);
  EXPECT_EQ(ca.state->record.ipv4, a.ipv4);
  EXPECT_EQ(ca.state->endpoints, std::vector<std::string>{"10.0.0.1:2"});
  EXPECT_EQ(batch->changes[1].nodeKey, key('p'));
  ASSERT_TRUE(batch->changes[1].state);
  EXPECT_TRUE(batch->changes[1].state->record.pending);
  EXPECT_EQ(batch->changes[2].nodeId, q->id);
  ASSERT_TRUE(batch->changes[2].state);
  EXPECT_FALSE(batch->changes[2].state->record.pending);  // approved
  EXPECT_EQ(batch->changes[3].nodeId, b.id);
  EXPECT_EQ(batch->changes[3].nodeKey, key('b'));
  EXPECT_FALSE(batch->changes[3].state);  // removed, and its session with it

  // Read up to date, nothing more; a pending node's expiry is a removal too.
  auto again = store->changesSince(batch->seq, 1000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->changes.empty());
  EXPECT_EQ(again->seq, batch->seq);
  ASSERT_EQ(store->expirePending(0), 1);
  auto expired = store->changesSince(batch->seq, 1000);
  ASSERT_TRUE(expired && expired->changes.size() == 1u);
  EXPECT_EQ(expired->changes[0].nodeId, p->id);
  EXPECT_FALSE(expired->changes[0].state);
  join('b', "b");  // joined again, it is not left online from before its removal
  EXPECT_FALSE(states()[key('b')].online);
}

TEST_P(StoreSessions, ReadersTooFarBehindReloadEverything) {
  for (char k : {'a', 'b', 'c'}) join(k, std::string(1, k));
  session("s1", 'a', true, {"10.0.0.1:1"});
  session("s1", 'a', true, {"10.0.0.1:2"});
  const std::int64_t newest = last();  // five changes of three nodes
  struct Case {
    const char* what;
    bool prune;  // everything but the newest change first
    std::int64_t seq;
    std::size_t max;
    bool reloadAll;
  };
  const Case cases[] = {
      {"within max", false, 0, 3, false},
      {"more nodes than max", false, 0, 2, true},
      {"many changes of one node count once", false, newest - 2, 1, false},
      {"a seq the log never reached", false, newest + 5, 1000, true},
      {"pruned past seq", true, newest - 2, 1000, true},
      {"just behind the newest after pruning", true, newest - 1, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.prune) {
      ASSERT_TRUE(store->pruneChanges(-1));  // older than a second from now
    }
    auto batch = store->changesSince(c.seq, c.max);
    ASSERT_TRUE(batch) << batch.error().message;
    EXPECT_EQ(batch->reloadAll, c.reloadAll);
    EXPECT_EQ(batch->seq, newest);
    if (c.reloadAll) {
      EXPECT_TRUE(batch->changes.empty());
    }
  }
  EXPECT_EQ(last(), newest);  // pruning keeps the newest
}

TEST_P(StoreSessions, AChangeThroughAnotherStoreObjectIsSeen) {
  join('a', "a");
  auto other = fresh->open();
  ASSERT_TRUE(other);
  std::int64_t before = last();
  const control::SessionUpdate u{key('a'), true, {"10.0.0.1:1"}};
  ASSERT_TRUE(other->applySessions("s2", std::span(&u, 1)));
  ASSERT_TRUE(other->addPending({key('p'), "p", "linux"}, {}));
  EXPECT_EQ(changedKeys(before), (std::vector<std::string>{key('a'), key('p')}));
  EXPECT_EQ(states()[key('a')].serverId, "s2");
}

TEST_P(StoreSessions, TwoServersWritingAtOnceLoseNothing) {
  constexpr int kPerServer = 10;
  constexpr int kRounds = 25;
  const std::string servers[] = {"s1", "s2"};
  for (int i = 0; i < 2 * kPerServer; ++i)
    join(static_cast<char>('A' + i), "n" + std::to_string(i));
  const std::int64_t before = last();
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, s, own = fresh->open()] {
      for (int round = 1; round <= kRounds; ++round) {
        std::vector<control::SessionUpdate> batch;
        for (int i = 0; i < kPerServer; ++i) {
          batch.push_back({key(static_cast<char>('A' + s * kPerServer + i)),
                           true,
                           {"10.0.0.1:" + std::to_string(round)}});
        }
        auto r = own->applySessions(servers[s], batch);
        ASSERT_TRUE(r) << r.error().message;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(last() - before, 2 * kPerServer * kRounds);
  auto all = states();
  for (int i = 0; i < 2 * kPerServer; ++i) {
    const control::NodeState& n = all[key(static_cast<char>('A' + i))];
    EXPECT_EQ(n.serverId, servers[i / kPerServer]) << i;
    EXPECT_EQ(n.endpoints, std::vector<std::string>{"10.0.0.1:" + std::to_string(kRounds)}) << i;
  }
  EXPECT_EQ(changedKeys(before).size(), 2u * kPerServer);
}

TEST_P(StoreSessions, ClusterSecretIsMadeOnceAndKept) {
  auto secret = store->clusterSecret();
  ASSERT_TRUE(secret) << secret.error().message;
  EXPECT_EQ(secret->size(), 32u);
  EXPECT_NE(*makeFreshStore(GetParam())->open()->clusterSecret(), *secret);  // each network its own
  store = fresh->open();
  EXPECT_EQ(*store->clusterSecret(), *secret);
  EXPECT_EQ(*fresh->open()->clusterSecret(), *secret);
}

// A database of the layout before several servers: nodes, pending nodes,
// free addresses and join keys, but no sessions, leases or change log.
TEST(SqliteStoreUpgrade, DatabaseWithoutSessionsGainsThemAndKeepsItsNodes) {
  auto fresh = makeFreshStore(StoreKind::Sqlite);
  const std::string dir = fresh->location().stateDir;
  std::filesystem::create_directories(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/control.db").c_str(), &db), SQLITE_OK);
  const char* old = R"sql(
    CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    CREATE TABLE nodes (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
      node_key BLOB NOT NULL UNIQUE, name TEXT NOT NULL UNIQUE, os TEXT NOT NULL,
      addr_index INTEGER NOT NULL UNIQUE, ipv4 TEXT NOT NULL UNIQUE, ipv6 TEXT NOT NULL UNIQUE,
      pending INTEGER NOT NULL, created INTEGER NOT NULL, ephemeral INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE pending (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
      node_key BLOB NOT NULL UNIQUE, name TEXT NOT NULL, os TEXT NOT NULL,
      created INTEGER NOT NULL);
    CREATE TABLE free_addrs (addr_index INTEGER PRIMARY KEY, released INTEGER NOT NULL);
    CREATE TABLE join_keys (digest TEXT PRIMARY KEY, created INTEGER NOT NULL, used_by TEXT,
      id TEXT, reusable INTEGER NOT NULL DEFAULT 0, ephemeral INTEGER NOT NULL DEFAULT 0,
      expires INTEGER NOT NULL DEFAULT 0, uses INTEGER NOT NULL DEFAULT 0);
    CREATE UNIQUE INDEX join_keys_id ON join_keys (id);
    INSERT INTO meta VALUES ('prefix', 'fd01:203:405::/48'), ('next_index', '2');
    INSERT INTO nodes VALUES (1, 'aaaaaaaaaaaa',
      x'6161616161616161616161616161616161616161616161616161616161616161',
      'member', 'linux', 1, '100.64.0.1', 'fd01:203:405::1', 0, 1, 1);
    INSERT INTO pending VALUES (1, 'pppppppppppp',
      x'7070707070707070707070707070707070707070707070707070707070707070', 'waiting', 'linux',
      9999999999);
  )sql";
  ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  auto store = fresh->open();
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->lastChange(), 0);
  EXPECT_EQ(store->clusterSecret()->size(), 32u);
  const control::SessionUpdate u{key('a'), true, {"10.0.0.1:1"}};
  ASSERT_TRUE(store->applySessions("s1", std::span(&u, 1)));
  auto all = store->nodeStates();
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].record.name, "member");
  EXPECT_TRUE((*all)[0].record.ephemeral);
  EXPECT_EQ((*all)[0].serverId, "s1");
  EXPECT_EQ((*all)[1].record.name, "waiting");
  EXPECT_TRUE((*all)[1].record.pending);
  auto batch = store->changesSince(0, 10);
  ASSERT_TRUE(batch && batch->changes.size() == 1u);
  EXPECT_EQ(batch->changes[0].nodeId, "aaaaaaaaaaaa");
  auto approved = store->approve("pppppppppppp");
  ASSERT_TRUE(approved) << approved.error().message;
  EXPECT_EQ(approved->ipv4, "100.64.0.2");
}

}  // namespace
}  // namespace controltest
