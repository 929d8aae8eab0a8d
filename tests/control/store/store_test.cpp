// The stores and the assignment rules, used directly.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "control/admin/admin_actions.h"
#include "control/base/crypto.h"
#include "control/base/timestamp.h"
#include "control/store/assign.h"
#include "control/store/postgres/pg_conn.h"
#include "control/store/sqlite/sqlite_db.h"
#include "control/store/store.h"
#include "fresh_store.h"

namespace controltest {
namespace {

// Runs the control stores through their public interface, with the same cases on SQLite and
// PostgreSQL, then upgrades an old SQLite database and checks the helpers that derive names and
// addresses. Every parameterised case starts on a fresh, empty store; a further open() on the same
// data stands for a restart or for a second server. Calls return a result that holds a value or an
// error, so cases test it before they read the value, and many compare the exact error text. Nodes
// get one letter repeated 32 times as their key, so a different letter is a different node and a
// lookup can rebuild the key.
control::NewNode node(char k, const std::string& name) {
  return {std::string(32, k), name, "linux"};
}

// Every case runs on both stores: the same calls give the same answers.
class Store : public ::testing::TestWithParam<StoreKind> {
 protected:
  // The umask is fixed first so that the later mode checks see what the store enforces itself:
  // under 022 a plain create would leave 0755 and 0644. A failed ASSERT in here keeps the test
  // body from running, so bodies can use store without a null check.
  void SetUp() override {
    ::umask(022);
    fresh = makeFreshStore(GetParam());
    ASSERT_TRUE(fresh);
    store = open();
    ASSERT_TRUE(store);
  }
  // Gives one more connection to the same data. With store = open() the new connection is made
  // before the old one closes, so the two overlap for a moment.
  std::unique_ptr<control::Store> open() { return fresh->open(); }
  // Declared before store, so it is destroyed after it: the connection closes before the place it
  // is connected to goes away.
  std::unique_ptr<FreshStore> fresh;
  std::unique_ptr<control::Store> store;
};

// The first argument is left empty, so test names get no prefix before Store and only the suffix
// from storeKindName tells the two runs apart.
INSTANTIATE_TEST_SUITE_P(, Store, bothStores(), storeKindName);

// An operator's change and its audit entry are one transaction: with the
// audit log gone, neither a change of several statements nor one of a
// single statement stays behind.
TEST_P(Store, AChangeStandsOnlyWithItsAuditEntry) {
  const control::Actor actor{"ops", "127.0.0.1"};
  // Made while the audit log is still there: it is the one key that may exist at the end, and the
  // one the refused revocation aims at.
  auto made = control::makeJoinKey(*store, {}, actor);
  ASSERT_TRUE(made) << made.error().message;
  // Renaming the table under the open store makes the audit insert fail while the other tables
  // still work, so the change itself gets as far as it can before it has to be undone.
  const char* away = "ALTER TABLE audit_log RENAME TO audit_log_away";
  if (GetParam() == StoreKind::Sqlite) {
    // The rename goes through a raw connection of its own, since the store interface runs no free
    // SQL.
    auto db = control::SqliteDb::open(fresh->location().stateDir + "/control.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(away));
  } else {
    auto conn = control::PgConn::connect(fresh->location().url);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(away));
  }
  auto set = control::setAccessPolicy(*store, R"({"rules": []})", actor);
  ASSERT_FALSE(set);
  // The text must name the audit log, or the call could have failed for another reason, such as a
  // refused policy, and would prove nothing about the rollback.
  EXPECT_NE(set.error().message.find("audit log"), std::string::npos) << set.error().message;
  EXPECT_FALSE(control::makeJoinKey(*store, {}, actor));
  EXPECT_FALSE(control::revokeJoinKey(*store, made->id, actor));
  EXPECT_FALSE(control::approveNode(*store, "0000", actor));  // fails before any entry

  // A new connection sees only what was committed. Reading through store could also show changes
  // still held in an open transaction.
  auto again = open();
  auto policy = again->policy();
  ASSERT_TRUE(policy);
  // Version 0 is what a store reports before any policy is set, so the refused policy left no row
  // and used no version number.
  EXPECT_EQ(policy->version, 0);
  auto keys = again->joinKeys();
  ASSERT_TRUE(keys);
  // One key is left, the one made at the start. A second would come from the refused makeJoinKey,
  // and a nonzero revoked time from the refused revocation.
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].revoked, 0);
  // The store still takes changes of its own afterwards.
  auto later = store->addJoinKey(std::string(64, 'a'), {});
  // This direct store call writes no audit entry, so it works without the table. It would fail if
  // one of the refused changes had left its transaction open on this connection.
  EXPECT_TRUE(later) << later.error().message;
}

TEST_P(Store, JoinKeyIsConsumedOnceAndOnlyWithTheRegistration) {
  std::string digest = control::sha256Hex("vmk-1");
  // The empty kind is the default: a key for one use, without an expiry.
  ASSERT_TRUE(store->addJoinKey(digest, {}));
  auto first = store->registerWithJoinKey(node('a', "a"), digest);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->pending);
  auto second = store->registerWithJoinKey(node('b', "b"), digest);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "join key refused: unknown or already used");
  // The refused registration rolled back: no node b, and its address index
  // was not used up.
  auto nodes = store->nodes();
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  ASSERT_TRUE(store->addJoinKey(control::sha256Hex("vmk-2"), {}));
  auto third = store->registerWithJoinKey(node('b', "b"), control::sha256Hex("vmk-2"));
  ASSERT_TRUE(third);
  // Node a took index 1, which is 100.64.0.1. Had the refused attempt kept index 2, this node
  // would get 100.64.0.3.
  EXPECT_EQ(third->ipv4, "100.64.0.2");
}

TEST_P(Store, JoinKeyKindsDecideWhoJoinsAndHow) {
  // Ten seconds back is expired whatever second the case runs in, and past + 3600 is still nearly
  // an hour ahead.
  const std::int64_t past = control::unixNow() - 10;
  const std::string unknown = "join key refused: unknown or already used";
  const std::string expired =
      "join key refused: it expired at " + control::rfc3339(past) + "; ask for a new one";
  struct Case {
    const char* what;
    control::JoinKeyKind kind;
    bool added;                         // false: a digest the store never had
    std::vector<std::string> outcomes;  // per registration: "" joined, else the refusal
    bool ephemeral;                     // of the nodes that joined
  };
  // The order of the rows matters: after the loop keys are picked by position, with at(0) the
  // one-use key and at(1) the reusable one. The one-use row, for example, tries two registrations,
  // joins the first, is refused the second and must end with one use.
  const Case cases[] = {
      {"one-use", {}, true, {"", unknown}, false},
      {"reusable", {.reusable = true}, true, {"", "", ""}, false},
      {"ephemeral", {.reusable = true, .ephemeral = true}, true, {"", ""}, true},
      {"expired", {.expiresAt = past}, true, {expired}, false},
      {"expiring later", {.expiresAt = past + 3600}, true, {""}, false},
      {"unknown", {}, false, {unknown}, false},
  };
  // Runs on across all cases, so no two registrations share a node key. A repeated key would be
  // refused as already registered and hide the join key's own answer.
  char k = 'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built from the case's label, so keys differ between cases and the reusable one can be named
    // again after the loop.
    const std::string digest = control::sha256Hex(std::string("kind-") + c.what);
    if (c.added) {
      ASSERT_TRUE(store->addJoinKey(digest, c.kind));
    }
    std::int64_t joined = 0;
    for (const std::string& outcome : c.outcomes) {
      auto r = store->registerWithJoinKey(node(k++, "n"), digest);
      if (outcome.empty()) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->ephemeral, c.ephemeral);
        ++joined;
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, outcome);
        EXPECT_TRUE(r.error().forClient);
      }
    }
    // An unknown digest has no row, so back() would be the key of the case before.
    if (!c.added) continue;
    auto keys = store->joinKeys();
    ASSERT_TRUE(keys);
    // New keys are listed last, so back() is this case's key. Refused attempts must not count: the
    // one-use key saw two and shows one use, the expired key shows none.
    EXPECT_EQ(keys->back().uses, joined);
    EXPECT_EQ(keys->back().kind.reusable, c.kind.reusable);
    EXPECT_EQ(keys->back().kind.expiresAt, c.kind.expiresAt);
  }
  // A revoked key stays listed, with when, and joins nobody from then on.
  auto keys = store->joinKeys();
  ASSERT_TRUE(keys);
  const std::string reusable = keys->at(1).id;
  // Taken before the call, so the stored time can be held between two clock readings instead of
  // being compared with an exact second.
  const std::int64_t before = control::unixNow();
  ASSERT_TRUE(store->revokeJoinKey(reusable));
  auto after = store->joinKeys();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), keys->size());
  EXPECT_EQ(after->at(1).id, reusable);
  EXPECT_GE(after->at(1).revoked, before);
  EXPECT_LE(after->at(1).revoked, control::unixNow());
  // Revoking keeps the count of the three joins from the loop, and the one-use key beside it stays
  // untouched.
  EXPECT_EQ(after->at(1).uses, 3);
  EXPECT_EQ(after->at(0).revoked, 0);
  // The node key is new and the join key is reusable and has no expiry, so only the revocation can
  // cause this refusal.
  auto refused = store->registerWithJoinKey(node(k++, "n"), control::sha256Hex("kind-reusable"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "join key refused: it was revoked; ask for a new one");
  EXPECT_TRUE(refused.error().forClient);
  // Revoking twice is an error of its own, different from the one for an id that no key has.
  EXPECT_EQ(store->revokeJoinKey(reusable).error().message,
            "the join key " + reusable + " is revoked already");
  EXPECT_EQ(store->revokeJoinKey("0123456789ab").error().message,
            "no join key has the id 0123456789ab");
}

// A registered node that comes with a join key counts as one use of it, as
// a join would, but not twice in a row, and never of a key a join refuses.
TEST_P(Store, ARegisteredNodeThatComesWithAKeyCountsOneUse) {
  // Both nodes join through a key of their own, so their registrations do not show in the counts
  // of the keys under test.
  const std::string first = control::sha256Hex("vmk-first");
  ASSERT_TRUE(store->addJoinKey(first, {.reusable = true}));
  auto a = store->registerWithJoinKey(node('a', "a"), first);
  auto b = store->registerWithJoinKey(node('b', "b"), first);
  ASSERT_TRUE(a && b);
  const std::int64_t past = control::unixNow() - 10;
  struct Case {
    const char* what;
    control::JoinKeyKind kind;
    std::vector<std::pair<const control::NodeRecord*, bool>> uses;  // node, counted
    std::int64_t total;
  };
  // The reusable row counts a, skips a's immediate repeat, counts b, and counts a again because b
  // came in between: 3 in total. The one-use key is spent by a, so b adds nothing. The rows point
  // into a and b, which must therefore stay alive and unchanged through the loop.
  const Case cases[] = {
      {"reusable", {.reusable = true}, {{&*a, true}, {&*a, false}, {&*b, true}, {&*a, true}}, 3},
      {"one-use", {}, {{&*a, true}, {&*b, false}}, 1},
      {"expired", {.reusable = true, .expiresAt = past}, {{&*a, false}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string digest = control::sha256Hex(std::string("again-") + c.what);
    ASSERT_TRUE(store->addJoinKey(digest, c.kind));
    for (const auto& [who, counted] : c.uses) {
      auto r = store->countJoinKeyUse(digest, who->id);
      // A use that is not counted is still a successful call: the result holds false, not an
      // error.
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, counted) << who->name;
    }
    auto keys = store->joinKeys();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->back().uses, c.total);
  }
  // A digest the store never had is treated like a key that refuses: no error, just nothing
  // counted.
  auto unknown = store->countJoinKeyUse(control::sha256Hex("never added"), a->id);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

// A name is the first free candidate of the label, found in one look at
// the names in use: gaps left by removed nodes are filled first, and names
// that only look like candidates ("web-02", "web-2x", "webx") do not count.
TEST_P(Store, NamesTakeTheFirstFreeSuffix) {
  const std::string digest = control::sha256Hex("names");
  ASSERT_TRUE(store->addJoinKey(digest, {.reusable = true}));
  char k = 'a';
  // ASSERT cannot be used in a lambda that returns a value, so a failed join is recorded with
  // EXPECT and gives a blank record, whose empty name then fails the comparisons too.
  auto join = [&](const std::string& name) {
    auto r = store->registerWithJoinKey(node(k++, name), digest);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : control::NodeRecord{};
  };
  // These names are taken first, before anyone asks for plain web. Only web-3 has the form of a
  // generated name, so it is the only one that may make a later join skip a number.
  for (const char* other : {"web-02", "web-2x", "webx", "web-3"}) join(other);
  EXPECT_EQ(join("web").name, "web");
  // Kept for its id, because removing this node opens the gap that the later join has to fill.
  control::NodeRecord second = join("web");
  EXPECT_EQ(second.name, "web-2");
  EXPECT_EQ(join("web").name, "web-4");  // web-3 asked for itself
  ASSERT_TRUE(store->remove(second.id));
  // In use are web, web-3 and web-4, so 2 is the lowest free suffix. With that filled again, the
  // join after it has to go on to 5.
  EXPECT_EQ(join("web").name, "web-2");
  EXPECT_EQ(join("web").name, "web-5");
}

TEST_P(Store, RemovedAddressesRestForTheQuarantineThenReturn) {
  const std::string digest = control::sha256Hex("many");
  ASSERT_TRUE(store->addJoinKey(digest, {.reusable = true}));
  auto join = [&](char k) {
    auto r = store->registerWithJoinKey(node(k, "same"), digest);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : control::NodeRecord{};
  };
  control::NodeRecord a = join('a');
  control::NodeRecord b = join('b');
  EXPECT_EQ(a.name, "same");
  EXPECT_EQ(b.name, "same-2");
  ASSERT_TRUE(store->remove(a.id));
  control::NodeRecord c = join('c');  // a day's quarantine by default
  EXPECT_EQ(c.ipv4, "100.64.0.3");
  EXPECT_EQ(c.name, "same");  // names are free at once
  // With no quarantine the index of a, removed a moment ago, can be given out at once.
  ASSERT_TRUE(store->setAddressQuarantine(0));
  control::NodeRecord d = join('d');
  // A freed index goes before a new one: d would otherwise get 100.64.0.4. Both addresses come
  // from the same index, so they return together.
  EXPECT_EQ(d.ipv4, a.ipv4);
  EXPECT_EQ(d.ipv6, a.ipv6);
  EXPECT_EQ(store->remove(a.id).error().message, "no node has the id " + a.id);
  // The node key decides, not the name: d is registered, so asking under another name with a valid
  // reusable key is still refused.
  EXPECT_EQ(store->registerWithJoinKey(node('d', "again"), digest).error().message,
            "node key already registered");
}

TEST_P(Store, TheWaitingListIsBoundedAndExpires) {
  // Room for one waiting node, which may wait for 86,400 seconds, a day.
  const control::PendingLimits one{1, 86'400};
  auto p = store->addPending(node('p', "p"), one);
  ASSERT_TRUE(p);
  auto same = store->addPending(node('p', "p"), one);  // given back as it is
  ASSERT_TRUE(same);
  // The list is full already, yet a node that is on it gets its own row back instead of a refusal,
  // so a node that asks again keeps its id.
  EXPECT_EQ(same->id, p->id);
  auto full = store->addPending(node('q', "q"), one);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "too many nodes wait for approval; try again later");
  EXPECT_TRUE(full.error().forClient);
  // Expired rows make room first.
  auto q = store->addPending(node('q', "q"), {1, 0});
  // The limits {1, 0} let nobody wait for longer than zero seconds, so p counts as expired, is
  // dropped before the limit is checked and leaves its place to q.
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_FALSE(store->findByKey(std::string(32, 'p'))->has_value());
  // Only q is left to expire, as p went when q was added.
  EXPECT_EQ(store->expirePending(0), 1);
  // A pending node that joins with a key keeps its id.
  ASSERT_TRUE(store->addPending(node('r', "r"), {}));
  auto r = store->findByKey(std::string(32, 'r'));
  // Two checks: the call worked, and it found a row. A key that nobody has gives a successful
  // result with an empty optional.
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(store->addJoinKey(control::sha256Hex("r"), {}));
  auto joined = store->registerWithJoinKey(node('r', "r"), control::sha256Hex("r"));
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined->id, (*r)->id);
  EXPECT_FALSE(joined->pending);
  // Joining with a key already took the node off the waiting list, so there is nothing left to
  // approve under that id.
  EXPECT_EQ(store->approve((*r)->id).error().message, "no pending node has the id " + (*r)->id);
}

TEST_P(Store, PendingNodeIsApprovedOnceAndRemoved) {
  auto p = store->addPending(node('p', "p"), {});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->pending);
  auto found = store->findByKey(std::string(32, 'p'));
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE((*found)->pending);
  auto approved = store->approve(p->id);
  ASSERT_TRUE(approved);
  EXPECT_FALSE(approved->pending);
  // A member is no longer pending, so a second approval has to fail rather than succeed without
  // effect.
  EXPECT_FALSE(store->approve(p->id));
  ASSERT_TRUE(store->remove(p->id));
  auto after = store->findByKey(std::string(32, 'p'));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

TEST_P(Store, StateIsKeptAcrossReopeningAndFilesArePrivate) {
  // Read before the reopening, because node addresses are built on this prefix: a store that made
  // a new one on each start would change them.
  auto prefix = store->prefix();
  ASSERT_TRUE(prefix);
  auto p = store->addPending(node('p', "p"), {});
  ASSERT_TRUE(p);
  store = open();
  EXPECT_EQ(*store->prefix(), *prefix);
  auto again = store->findByKey(std::string(32, 'p'));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->ipv6, p->ipv6);
  EXPECT_EQ((*again)->name, p->name);
  if (GetParam() != StoreKind::Sqlite) return;  // files are the database's own
  const std::string dir = fresh->location().stateDir;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The write-ahead log is there because store is still open; SQLite normally deletes it when the
  // last connection closes.
  for (const char* file : {"/control.db", "/control.db-wal"}) {
    ASSERT_EQ(::stat((dir + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;  // whatever the umask of a run by hand
  }
}

TEST_P(Store, KeyExpiriesAreKeptPerKeyAndZeroClearsOne) {
  const std::string a(32, 'a'), b(32, 'b');
  // No node is registered in this case: an expiry belongs to a key, whether or not a node has it.
  ASSERT_TRUE(store->setKeyExpiry(a, 1'800'000'000));
  ASSERT_TRUE(store->setKeyExpiry(b, 1'700'000'000));
  ASSERT_TRUE(store->setKeyExpiry(b, 1'900'000'000));  // a new life replaces the old
  store = open();
  EXPECT_EQ(*store->keyExpiry(a), 1'800'000'000);
  // A key without an expiry reads as 0, not as an error, so it looks the same as one that was
  // cleared.
  EXPECT_EQ(*store->keyExpiry(std::string(32, 'c')), 0);
  auto all = store->keyExpiries();
  ASSERT_TRUE(all);
  // Comparing the whole map also shows that asking for an unknown key added no entry for it.
  EXPECT_EQ(*all, (std::map<std::string, std::int64_t>{{a, 1'800'000'000}, {b, 1'900'000'000}}));
  ASSERT_TRUE(store->setKeyExpiry(a, 0));
  EXPECT_EQ(*store->keyExpiry(a), 0);
  // Clearing takes the entry out instead of keeping one with the value 0, so only b is left.
  EXPECT_EQ(store->keyExpiries()->size(), 1u);
}

TEST_P(Store, ARotationMovesTheRowToTheNewKeyAndTheOldKeyIsReplaced) {
  const std::string digest = control::sha256Hex("rot");
  ASSERT_TRUE(store->addJoinKey(digest, {}));
  auto joined = store->registerWithJoinKey(node('a', "web"), digest);
  ASSERT_TRUE(joined) << joined.error().message;
  ASSERT_TRUE(store->setKeyExpiry(joined->nodeKey, 1'700'000'000));
  // Read after the join and the first expiry, so the changes asked for further down can come only
  // from the rotation.
  const std::int64_t seq = *store->lastChange();
  const std::string newKey(32, 'n');
  auto moved = store->rotateKey(joined->nodeKey, newKey, 1'800'000'000);
  ASSERT_TRUE(moved) << moved.error().message;
  // The same row: id, name and addresses stay; only the key changed.
  EXPECT_EQ(moved->id, joined->id);
  EXPECT_EQ(moved->name, "web");
  EXPECT_EQ(moved->ipv4, joined->ipv4);
  EXPECT_EQ(moved->ipv6, joined->ipv6);
  EXPECT_EQ(moved->nodeKey, newKey);
  store = open();
  EXPECT_FALSE(store->findByKey(joined->nodeKey)->has_value());
  EXPECT_EQ((*store->findByKey(newKey))->id, joined->id);
  EXPECT_EQ(*store->keyExpiry(newKey), 1'800'000'000);
  // The old key's expiry goes with the rotation. Only the mark that it was replaced stays, and
  // that mark is what keeps it from coming back.
  EXPECT_EQ(*store->keyExpiry(joined->nodeKey), 0);
  EXPECT_TRUE(*store->keyReplaced(joined->nodeKey));
  EXPECT_FALSE(*store->keyReplaced(newKey));
  EXPECT_EQ(store->nodes()->size(), 1u);
  // Other servers read it as a change of the node under its new key.
  auto batch = store->changesSince(seq, 100);
  ASSERT_TRUE(batch) << batch.error().message;
  // One change, not a removal of the old key followed by an addition of the new one.
  ASSERT_EQ(batch->changes.size(), 1u);
  EXPECT_EQ(batch->changes[0].nodeKey, newKey);
  ASSERT_TRUE(batch->changes[0].state.has_value());
  EXPECT_EQ(batch->changes[0].state->record.id, joined->id);
  // A key replaced once, or one in use, is no new key; an unknown old key
  // has no row to move.
  for (const auto& [from, to] : {std::pair{newKey, joined->nodeKey}, std::pair{newKey, newKey},
                                 std::pair{std::string(32, 'x'), std::string(32, 'y')}}) {
    EXPECT_FALSE(store->rotateKey(from, to, 0));
  }
}

TEST_P(Store, ChangeMarkMovesWhenAnotherProcessWrites) {
  struct Write {
    const char* what;
    bool sqliteOnly;  // PostgreSQL's mark follows the change log, which keys are not in
    std::function<bool(control::Store&)> run;
  };
  const Write writes[] = {
      {"a join key", true,
       [](control::Store& s) { return s.addJoinKey(control::sha256Hex("k"), {}).has_value(); }},
      {"a pending node", false,
       [](control::Store& s) { return s.addPending(node('p', "p"), {}).has_value(); }},
  };
  // A second connection stands for the other process; store itself writes nothing in this case.
  auto other = open();
  for (const Write& w : writes) {
    if (w.sqliteOnly && GetParam() != StoreKind::Sqlite) continue;
    SCOPED_TRACE(w.what);
    // Read anew for each write, so that every write has to move the mark by itself.
    auto before = store->changeMark();
    ASSERT_TRUE(before);
    ASSERT_TRUE(w.run(*other));
    auto after = store->changeMark();
    ASSERT_TRUE(after);
    // Only a difference counts. The marks are compared for equality and say nothing about how much
    // has changed.
    EXPECT_NE(*before, *after);
  }
}

// A database of the first layout: pending nodes with names and addresses in
// `nodes`, join keys with only a digest and who used them.
TEST(SqliteStore, DatabaseOfTheFirstLayoutIsBroughtUpToDate) {
  auto fresh = makeFreshStore(StoreKind::Sqlite);
  const std::string dir = fresh->location().stateDir;
  // The store has not been opened yet, so the directory is made here and the old database is in
  // place before the store first looks.
  std::filesystem::create_directories(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/control.db").c_str(), &db), SQLITE_OK);
  // Both nodes hold a name, an index and addresses, although the second has pending set to 1,
  // which is why next_index stands at 3. The first join key has a user and the second has none.
  const char* old = R"sql(
    CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    CREATE TABLE nodes (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
      node_key BLOB NOT NULL UNIQUE, name TEXT NOT NULL UNIQUE, os TEXT NOT NULL,
      addr_index INTEGER NOT NULL UNIQUE, ipv4 TEXT NOT NULL UNIQUE, ipv6 TEXT NOT NULL UNIQUE,
      pending INTEGER NOT NULL, created INTEGER NOT NULL);
    CREATE TABLE join_keys (digest TEXT PRIMARY KEY, created INTEGER NOT NULL, used_by TEXT);
    INSERT INTO meta VALUES ('prefix', 'fd01:203:405::/48'), ('next_index', '3');
    INSERT INTO nodes VALUES (1, 'aaaaaaaaaaaa', x'6161616161616161616161616161616161616161616161616161616161616161',
      'member', 'linux', 1, '100.64.0.1', 'fd01:203:405::1', 0, 1);
    INSERT INTO nodes VALUES (2, 'pppppppppppp', x'7070707070707070707070707070707070707070707070707070707070707070',
      'squatter', 'linux', 2, '100.64.0.2', 'fd01:203:405::2', 1, 1);
    INSERT INTO join_keys VALUES ('d1d1', 1, 'aaaaaaaaaaaa'), ('d2d2', 1, NULL);
  )sql";
  ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Closed before the store opens the file, so that this handle cannot hold a lock while the
  // layout is changed.
  sqlite3_close(db);

  auto store = fresh->open();
  ASSERT_TRUE(store);
  auto squatter = store->findByKey(std::string(32, 'p'));
  ASSERT_TRUE(squatter && *squatter);
  EXPECT_TRUE((*squatter)->pending);
  EXPECT_EQ((*squatter)->ipv4, "");  // waiting nodes hold no address any more
  auto keys = store->joinKeys();
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  // The old layout had no count: a key with a user becomes one use, a key with NULL becomes none.
  EXPECT_EQ((*keys)[0].uses, 1);
  EXPECT_EQ((*keys)[1].uses, 0);
  // The digests are passed as they stand in the old rows, without hashing. An upgraded key keeps
  // the one-use rule, so the spent one is refused.
  EXPECT_EQ(store->registerWithJoinKey(node('b', "b"), "d1d1").error().message,
            "join key refused: unknown or already used");
  auto b = store->registerWithJoinKey(node('b', "b"), "d2d2");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->ipv4, "100.64.0.2");  // the squatter's index was given back
  auto approved = store->approve("pppppppppppp");
  ASSERT_TRUE(approved) << approved.error().message;
  EXPECT_EQ(approved->name, "squatter");
  // Approval is what gives the address now. Index 2 went to b in the meantime, so the next one is
  // 3.
  EXPECT_EQ(approved->ipv4, "100.64.0.3");
}

TEST(Assign, HostLabelsAndAddresses) {
  // Letters become lower case, each run of other characters becomes one hyphen, and hyphens at the
  // ends go: in "a b..c" the space and the two dots give one hyphen each. If nothing is left, the
  // label is "node".
  const std::pair<const char*, const char*> labels[] = {
      {"Build-Box", "build-box"},
      {"a b..c", "a-b-c"},
      {"--x--", "x"},
      {"", "node"},
      {"!!!", "node"},
      {"\xc3\xa9t\xc3\xa9", "t"},
  };
  for (const auto& [in, out] : labels) EXPECT_EQ(control::hostLabel(in), out) << in;
  EXPECT_EQ(control::hostLabel(std::string(80, 'a')).size(), 50u);
  // Index 255 would end in .255 and 256 in .0, so the next index after 254 is 257, which is
  // 100.64.1.1.
  EXPECT_EQ(control::nextAddressIndex(254), 257u);  // skips .255 and .0
  EXPECT_EQ(control::ipv4ForIndex(1), "100.64.0.1");
  EXPECT_EQ(control::ipv4ForIndex(257), "100.64.1.1");
  EXPECT_EQ(control::ipv4ForIndex(control::kMaxAddressIndex), "100.127.255.254");
  std::string prefix("\xfd\x01\x02\x03\x04\x05", 6);
  EXPECT_EQ(control::prefixText(prefix), "fd01:203:405::/48");
  // The index fills the last two groups, high half first: 0x10002 splits into 1 and 2.
  EXPECT_EQ(control::ipv6ForIndex(prefix, 0x10002), "fd01:203:405::1:2");
  EXPECT_EQ(*control::parsePrefix("fd01:203:405::/48"), prefix);
  // Well formed, but outside the unique local range that starts with fd, so it is refused as a
  // prefix.
  EXPECT_FALSE(control::parsePrefix("2001:db8::/48"));
}

}  // namespace
}  // namespace controltest

namespace controltest {
namespace {

// Issuers round-trip whole through a second connection, and a token's use
// is refused a second time (also through another connection, as a second
// server would be) until it ends.
TEST_P(Store, IssuersAreSharedAndATokenIsUsedOnce) {
  // Every field gets a value that differs from its default, so a field lost on the way to the
  // database or back shows up in the comparisons.
  control::IssuerRule rule;
  rule.name = "ci";
  rule.url = "https://ci.example.test";
  rule.audience = "vesk";
  rule.jwks = R"({"keys":[]})";
  rule.claims = {{"repository", "acme/*"}, {"ref", "refs/heads/main"}};
  rule.tags = {"ci", "runner"};
  rule.ephemeral = true;
  ASSERT_TRUE(store->addIssuer(rule));
  auto twice = store->addIssuer(rule);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "an issuer is named ci already");
  auto other = open();
  auto listed = other->issuers();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  const control::IssuerRule& got = listed->front();
  EXPECT_EQ(got.url, rule.url);
  EXPECT_EQ(got.audience, rule.audience);
  EXPECT_EQ(got.jwks, rule.jwks);
  EXPECT_EQ(got.claims, rule.claims);
  EXPECT_EQ(got.tags, rule.tags);
  EXPECT_TRUE(got.ephemeral);

  const std::int64_t now = control::unixNow();
  // The use lasts for another 60 seconds, so it is still on record when the same grant comes back.
  // The tags and the ephemeral mark are passed on to the node.
  control::TokenGrant grant{"ci", control::sha256Hex("jti-1"), now + 60, rule.tags, true};
  auto joined = store->registerWithIdToken(node('a', "a"), grant);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_TRUE(joined->ephemeral);
  EXPECT_EQ(other->findByKey(std::string(32, 'a'))->value().tags, rule.tags);
  // Another node and another connection, but the same token digest: the use is refused by what the
  // database holds, not by what one store object remembers.
  auto replayed = other->registerWithIdToken(node('b', "b"), grant);
  ASSERT_FALSE(replayed);
  EXPECT_TRUE(replayed.error().forClient);
  EXPECT_EQ(replayed.error().message, "ID token refused: its jti was used before");
  // A use that ended is dropped by the next one: the same key is free again.
  control::TokenGrant past{"ci", control::sha256Hex("jti-2"), now - 1, {}, false};
  ASSERT_TRUE(store->registerWithIdToken(node('c', "c"), past));
  // The use recorded for c ended a second before now, so it is dropped first and d may join on the
  // same digest.
  ASSERT_TRUE(store->registerWithIdToken(node('d', "d"), past));
  auto nodes = store->nodes();
  ASSERT_TRUE(nodes);
  // The nodes are a, c and d. The refused b left no row behind.
  EXPECT_EQ(nodes->size(), 3u);

  // Removed through one connection and looked for through the other, so neither may answer from a
  // list of its own.
  ASSERT_TRUE(other->removeIssuer("ci"));
  EXPECT_EQ(store->removeIssuer("ci").error().message, "no issuer is named ci");
  EXPECT_TRUE(store->issuers()->empty());
}

}  // namespace
}  // namespace controltest
