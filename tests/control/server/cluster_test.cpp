// Two servers of one network on one store: what a node does through one is
// what the nodes of the other see.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "fresh_store.h"
#include "pg_cluster.h"
#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

// Reads peers messages until one satisfies `ok`; none when none did within
// `limit`.
template <typename Pred>
std::optional<json> peersUntil(TestNode& n, Pred ok, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto p = n.conn->recvType("peers", std::max(left, std::chrono::milliseconds(0)));
    if (!p || ok(*p)) return p;
  }
}

// The entry of `key` in a peers message satisfies `ok`.
template <typename Pred>
auto entry(const std::string& key, Pred ok) {
  return [key, ok](const json& p) {
    auto e = peerOf(p, key);
    return e && ok(*e);
  };
}

// The same network for both: one SQLite file in one state folder, or one
// PostgreSQL database.
class TwoServers : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::Postgres) {
      vesktest::PgCluster* pg = vesktest::PgCluster::shared();
      ASSERT_NE(pg, nullptr);
      std::string url = pg->freshDatabase();
      ASSERT_FALSE(url.empty());
      first.storeArgs = second.storeArgs = {"--store", url};
    } else {
      second.shareStateWith(first);
    }
    ASSERT_NO_FATAL_FAILURE(first.start({"--endpoint-interval", "0s"}));
    ASSERT_NO_FATAL_FAILURE(second.start({"--endpoint-interval", "0s"}));
  }
  TestServer first;
  TestServer second;
};

TEST_P(TwoServers, NodesOnEitherSeeEachOtherOnlineWithEndpoints) {
  TestNode a(first.port());
  ASSERT_EQ(a.login("a", first.authkey(), {"10.0.0.1:5000"})["type"], "welcome");
  TestNode b(second.port());
  ASSERT_EQ(b.login("b", first.authkey(), {"10.0.0.2:5000"})["type"], "welcome");

  auto online = [](const std::vector<std::string>& endpoints) {
    return [endpoints](const json& e) {
      return e["online"] == true && e["endpoints"] == json(endpoints);
    };
  };
  EXPECT_TRUE(peersUntil(b, entry(a.keyHex(), online({"10.0.0.1:5000"}))));
  EXPECT_TRUE(peersUntil(a, entry(b.keyHex(), online({"10.0.0.2:5000"}))));

  b.conn->send({{"type", "endpoints"}, {"endpoints", {"10.0.0.2:6000"}}});
  EXPECT_TRUE(peersUntil(a, entry(b.keyHex(), online({"10.0.0.2:6000"}))));

  // b moves to the first server while its old connection still stands: the
  // second server lets that one go, without the warning of a key in use.
  auto old = std::move(b.conn);
  b.reconnect(first.port());
  ASSERT_EQ(b.login("b", "", {"10.0.0.2:7000"})["type"], "welcome");
  EXPECT_TRUE(old->endsWithin());
  EXPECT_TRUE(peersUntil(a, entry(b.keyHex(), online({"10.0.0.2:7000"}))));
  EXPECT_EQ(second.log().find("key in use"), std::string::npos);

  // A connection's end shows on the other server.
  a.conn.reset();
  EXPECT_TRUE(peersUntil(b, entry(a.keyHex(), [](const json& e) { return e["online"] == false; })));
}

TEST_P(TwoServers, AOneUseJoinKeyServesOneNodeThroughEitherServer) {
  // Used through one, refused by the other.
  std::string key = first.authkey();
  TestNode a(first.port());
  ASSERT_EQ(a.login("a", key)["type"], "welcome");
  TestNode b(second.port());
  json refused = b.login("b", key);
  EXPECT_EQ(refused["type"], "error") << refused.dump();

  // Two nodes racing for one key through the two servers: one wins.
  std::string raced = first.authkey();
  TestNode c(first.port());
  TestNode d(second.port());
  json answers[2];
  std::thread tc([&] { answers[0] = c.login("c", raced); });
  std::thread td([&] { answers[1] = d.login("d", raced); });
  tc.join();
  td.join();
  int welcomed = 0;
  for (const json& answer : answers) {
    if (answer["type"] == "welcome") ++welcomed;
  }
  EXPECT_EQ(welcomed, 1) << answers[0].dump() << " " << answers[1].dump();
}

TEST_P(TwoServers, ApprovalAndRemovalReachNodesOnBoth) {
  TestNode a(first.port());
  ASSERT_EQ(a.login("a", first.authkey())["type"], "welcome");
  TestNode b(second.port());
  ASSERT_EQ(b.login("b", first.authkey())["type"], "welcome");
  for (TestServer* server : {&first, &second}) {
    TestNode p(server->port());
    json pending = p.login("p", "");
    ASSERT_EQ(pending["type"], "pending");
    const std::string id = pending["id"];
    EXPECT_EQ(pending["message"], "this node waits for approval; on the control server run: " +
                                      (GetParam() == StoreKind::Postgres
                                           ? "vesk-mesh-control approve --store URL " + id +
                                                 " (URL: the server's store)"
                                           : "vesk-mesh-control approve --state DIR " + id +
                                                 " (DIR: the server's state folder)"));
    ASSERT_EQ(first.command("approve", {pending["id"]}).status, 0);
    auto welcome = p.conn->recvType("welcome");
    ASSERT_TRUE(welcome);
    for (TestNode* n : {&a, &b}) {
      EXPECT_TRUE(peersUntil(*n, entry(p.keyHex(), [](const json& e) { return e["online"]; })));
    }
    ASSERT_EQ(second.command("remove", {pending["id"]}).status, 0);
    EXPECT_TRUE(p.conn->endsWithin());
    for (TestNode* n : {&a, &b}) {
      EXPECT_TRUE(peersUntil(*n, [&](const json& l) { return !peerOf(l, p.keyHex()); }));
    }
  }
}

TEST_P(TwoServers, AKilledServersNodesGoOfflineOnTheOtherAndLogInThere) {
  TestNode a(first.port());
  json welcomed = a.login("a", first.authkey(), {"10.0.0.1:5000"});
  ASSERT_EQ(welcomed["type"], "welcome");
  TestNode b(second.port());
  ASSERT_EQ(b.login("b", first.authkey())["type"], "welcome");
  ASSERT_TRUE(peersUntil(b, entry(a.keyHex(), [](const json& e) { return e["online"]; })));

  first.stop(SIGKILL);
  // The lease lapses: within 10 s the other server ends the session of a
  // node it never heard from again.
  auto offline = peersUntil(b, entry(a.keyHex(), [](const json& e) { return !e["online"]; }), 10s);
  EXPECT_TRUE(offline);
  // What the killed server acknowledged holds on the other.
  a.reconnect(second.port());
  json again = a.login("another name", "");
  ASSERT_EQ(again["type"], "welcome") << again.dump();
  EXPECT_EQ(again["self"]["name"], welcomed["self"]["name"]);
  EXPECT_EQ(again["self"]["addrs"], welcomed["self"]["addrs"]);
  EXPECT_TRUE(peersUntil(b, entry(a.keyHex(), [](const json& e) { return e["online"]; })));
}

TEST_P(TwoServers, AServerThatStalledPastItsLeaseTakesItsNodesBack) {
  TestNode a(first.port());
  ASSERT_EQ(a.login("a", first.authkey())["type"], "welcome");
  TestNode b(second.port());
  ASSERT_EQ(b.login("b", first.authkey())["type"], "welcome");
  auto online = [](bool want) { return [want](const json& e) { return e["online"] == want; }; };
  ASSERT_TRUE(peersUntil(b, entry(a.keyHex(), online(true))));

  ::kill(first.pid(), SIGSTOP);
  EXPECT_TRUE(peersUntil(b, entry(a.keyHex(), online(false)), 10s));
  ::kill(first.pid(), SIGCONT);
  // a's connection never ended: its server writes its session again.
  EXPECT_TRUE(peersUntil(b, entry(a.keyHex(), online(true)), 10s)) << first.log();
}

TEST(DatabaseRestart, TheServerCatchesUpFromTheChangeLogAndMissesNoChange) {
  vesktest::PgCluster* pg = vesktest::PgCluster::shared();
  ASSERT_NE(pg, nullptr);
  std::string url = pg->freshDatabase();
  ASSERT_FALSE(url.empty());
  TestServer server;
  server.storeArgs = {"--store", url};
  server.start();
  TestNode a(server.port());
  ASSERT_EQ(a.login("a", server.authkey())["type"], "welcome");
  TestNode p(server.port());
  json pending = p.login("p", "");
  ASSERT_EQ(pending["type"], "pending");
  TestNode q(server.port());
  json later = q.login("q", "");
  ASSERT_EQ(later["type"], "pending");

  ASSERT_TRUE(pg->restart()) << pg->logTail();
  // Approved while the server's listening connection is still away or just
  // back: the change log has it either way.
  ASSERT_EQ(server.command("approve", {pending["id"]}).status, 0);
  EXPECT_TRUE(p.conn->recvType("welcome", 20s)) << server.log();
  auto online = [](const json& e) { return e["online"] == true; };
  EXPECT_TRUE(peersUntil(a, entry(p.keyHex(), online), 20s)) << server.log();
  // The approval may reach the server before its feed is open again (the
  // command pokes it); the catch-up comes once the feed is back.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.log().find("catching up from the change log") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(server.log().find("catching up from the change log"), std::string::npos)
      << server.log();

  // Once back, the feed wakes the server for what another writer does next.
  ASSERT_EQ(server.command("approve", {later["id"]}).status, 0);
  EXPECT_TRUE(q.conn->recvType("welcome")) << server.log();
  EXPECT_TRUE(peersUntil(a, entry(q.keyHex(), online)));
}

INSTANTIATE_TEST_SUITE_P(Stores, TwoServers, bothStores(), storeKindName);

}  // namespace
}  // namespace controltest
