// The server's store calls off its event loop: a store call that hangs holds
// only the connection that waits for it, and the sessions that queue behind
// one applySessions go to the store together in the next.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "control/server/server.h"
#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

using control::Result;

// Store calls of one name wait while the gate is closed for it; every
// applySessions call's size is counted.
struct Gate {
  // Guards every field below. Server threads change them inside store calls while the test thread
  // reads them.
  std::mutex mu;
  std::condition_variable cv;
  // The one call name that is held. Empty means that the gate is open for all.
  std::string closedFor;
  int waiting = 0;
  // One entry per call, in order of arrival. It is added before the gate, so held and failing
  // calls are listed too.
  std::vector<std::size_t> sessionCalls;
  int sessionFailures = 0;  // applySessions calls still to fail
  int sessionsWritten = 0;  // applySessions calls that committed

  // Holds the calling thread for as long as the gate is closed for op. The wait gives up mu, so
  // other store calls can still pass and the test can still look at the fields.
  void pass(const std::string& op) {
    std::unique_lock lock(mu);
    if (op != closedFor) return;
    ++waiting;
    // Wakes a test that waits in waitFor for this call to arrive.
    cv.notify_all();
    cv.wait(lock, [&] { return closedFor != op; });
    --waiting;
  }
  void close(const std::string& op) {
    std::lock_guard lock(mu);
    closedFor = op;
  }
  void open() {
    std::lock_guard lock(mu);
    closedFor.clear();
    cv.notify_all();
  }
  // The predicate runs with mu held, so it may read the fields but must not lock again. After ten
  // seconds without success the answer is false, so a server that is stuck fails the test instead
  // of hanging it.
  template <typename Pred>
  bool waitFor(Pred ok) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, ok);
  }
};

// A SQLite store whose calls pass the gate first.
class GatedStore final : public control::Store {
 public:
  // Owns the inner store alone but shares the gate, so one gate holds the calls of every store the
  // server opens.
  GatedStore(std::unique_ptr<control::Store> inner, std::shared_ptr<Gate> gate)
      : s_(std::move(inner)), gate_(std::move(gate)) {}

  // Forwarded as it is, like the other calls that no test holds. Only findByKey and applySessions
  // stop at the gate.
  Result<std::string> prefix() override { return s_->prefix(); }
  Result<std::string> addJoinKey(const std::string& d, const control::JoinKeyKind& k) override {
    return s_->addJoinKey(d, k);
  }
  Result<std::vector<control::JoinKeyInfo>> joinKeys() override { return s_->joinKeys(); }
  Result<void> revokeJoinKey(const std::string& id) override { return s_->revokeJoinKey(id); }
  Result<control::NodeRecord> registerWithJoinKey(const control::NewNode& n,
                                                  const std::string& d) override {
    return s_->registerWithJoinKey(n, d);
  }
  Result<bool> countJoinKeyUse(const std::string& d, const std::string& id) override {
    return s_->countJoinKeyUse(d, id);
  }
  Result<void> addIssuer(const control::IssuerRule& r) override { return s_->addIssuer(r); }
  Result<std::vector<control::IssuerRule>> issuers() override { return s_->issuers(); }
  Result<void> removeIssuer(const std::string& name) override { return s_->removeIssuer(name); }
  Result<control::NodeRecord> registerWithIdToken(const control::NewNode& n,
                                                  const control::TokenGrant& g) override {
    return s_->registerWithIdToken(n, g);
  }
  Result<control::NodeRecord> addPending(const control::NewNode& n,
                                         const control::PendingLimits& l) override {
    return s_->addPending(n, l);
  }
  Result<int> expirePending(std::int64_t s) override { return s_->expirePending(s); }
  Result<control::NodeRecord> approve(const std::string& id) override { return s_->approve(id); }
  Result<control::NodeRecord> remove(const std::string& id) override { return s_->remove(id); }
  Result<void> setAddressQuarantine(std::int64_t s) override { return s_->setAddressQuarantine(s); }
  Result<std::optional<control::NodeRecord>> findByKey(const std::string& k) override {
    // Waits before the inner store is touched, so a held call keeps no database lock and other
    // connections can go on working.
    gate_->pass("findByKey");
    return s_->findByKey(k);
  }
  Result<std::vector<control::NodeRecord>> nodes() override { return s_->nodes(); }
  Result<control::NodeRecord> editTags(const std::string& id, const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) override {
    return s_->editTags(id, add, remove);
  }
  Result<control::StoredPolicy> policy() override { return s_->policy(); }
  Result<std::int64_t> setPolicy(const std::string& d) override { return s_->setPolicy(d); }
  Result<std::string> setting(const std::string& k) override { return s_->setting(k); }
  Result<void> setSetting(const std::string& k, const std::string& v) override {
    return s_->setSetting(k, v);
  }
  Result<std::uint64_t> changeMark() override { return s_->changeMark(); }
  Result<void> renewLease(const control::ServerInfo& i, std::int64_t s) override {
    return s_->renewLease(i, s);
  }
  Result<std::vector<std::string>> expireServers() override { return s_->expireServers(); }
  Result<void> dropServer(const std::string& id) override { return s_->dropServer(id); }
  // Records the size, waits at the gate, then either fails on request or writes. The order lets a
  // test see a call that has arrived but has written nothing yet.
  Result<void> applySessions(const std::string& id,
                             std::span<const control::SessionUpdate> u) override {
    {
      // The block ends before pass(), which locks the same mutex; holding it across that call
      // would be a deadlock.
      std::lock_guard lock(gate_->mu);
      gate_->sessionCalls.push_back(u.size());
    }
    gate_->cv.notify_all();
    gate_->pass("applySessions");
    {
      std::lock_guard lock(gate_->mu);
      // A failure on request returns before the inner store is called, so nothing of that batch is
      // written.
      if (gate_->sessionFailures > 0) {
        --gate_->sessionFailures;
        return control::fail("database: the connection was lost");
      }
    }
    auto r = s_->applySessions(id, u);
    // Counts only writes that succeeded, so a test that waits for sessionsWritten knows the rows
    // are in the database.
    if (r) {
      std::lock_guard lock(gate_->mu);
      ++gate_->sessionsWritten;
    }
    gate_->cv.notify_all();
    return r;
  }
  Result<std::map<std::string, std::int64_t>> lastSeen() override { return s_->lastSeen(); }
  Result<std::map<std::string, std::int64_t>> keyExpiries() override { return s_->keyExpiries(); }
  Result<std::int64_t> keyExpiry(const std::string& k) override { return s_->keyExpiry(k); }
  Result<void> setKeyExpiry(const std::string& k, std::int64_t at) override {
    return s_->setKeyExpiry(k, at);
  }
  Result<control::NodeRecord> rotateKey(const std::string& o, const std::string& n,
                                        std::int64_t at) override {
    return s_->rotateKey(o, n, at);
  }
  Result<bool> keyReplaced(const std::string& k) override { return s_->keyReplaced(k); }
  Result<std::vector<control::NodeState>> nodeStates() override { return s_->nodeStates(); }
  Result<std::int64_t> lastChange() override { return s_->lastChange(); }
  Result<control::ChangeBatch> changesSince(std::int64_t seq, std::size_t max) override {
    return s_->changesSince(seq, max);
  }
  Result<void> pruneChanges(std::int64_t s) override { return s_->pruneChanges(s); }
  Result<void> setRelayHolder(const std::string& k, const std::string& id) override {
    return s_->setRelayHolder(k, id);
  }
  Result<void> clearRelayHolder(const std::string& k, const std::string& id) override {
    return s_->clearRelayHolder(k, id);
  }
  Result<std::optional<control::ServerInfo>> relayHolder(const std::string& k) override {
    return s_->relayHolder(k);
  }
  Result<std::string> clusterSecret() override { return s_->clusterSecret(); }
  Result<std::unique_ptr<control::ChangeFeed>> openChangeFeed() override {
    return s_->openChangeFeed();
  }

 private:
  std::unique_ptr<control::Store> s_;
  std::shared_ptr<Gate> gate_;
};

// The server in this process, on a gated store.
class GatedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-workers-test-XXXXXX";
    root = ::mkdtemp(tmpl);
    dir = root + "/state";
    // Opened once with true to set up the state and closed again at once. The server's own stores
    // are opened with false on what is there by then.
    ASSERT_TRUE(control::openSqliteStore(dir, true));
    control::ServerOptions o;
    // Port 0 lets the system pick a free port, so runs side by side do not collide.
    o.listen = "127.0.0.1:0";
    o.stateDir = dir;
    auto made =
        control::ControlServer::make(o, [this]() -> Result<std::unique_ptr<control::Store>> {
          // Runs for each store the server asks for: every one gets its own SQLite connection, and
          // all of them share the fixture's gate.
          auto s = control::openSqliteStore(dir, false);
          if (!s) return std::unexpected(s.error());
          return std::unique_ptr<control::Store>(std::make_unique<GatedStore>(std::move(*s), gate));
        });
    ASSERT_TRUE(made) << made.error().message;
    server = std::move(*made);
    port = std::stoi(server->address().substr(server->address().rfind(':') + 1));
    stop = ::eventfd(0, EFD_CLOEXEC);
    loop = std::thread([this] { (void)server->run(stop); });
  }
  void TearDown() override {
    // Comes first: a store call still held at the gate could keep the server from stopping, and
    // the join below would never return.
    gate->open();
    // False when SetUp failed before the thread was started; there is then nothing to stop.
    if (loop.joinable()) {
      // An eventfd takes exactly eight bytes per write, hence the 64-bit integer.
      std::uint64_t one = 1;
      (void)!::write(stop, &one, sizeof one);
      // The loop thread uses both the descriptor and the server, so it has to end before either of
      // them goes.
      loop.join();
      ::close(stop);
    }
    server.reset();
    std::filesystem::remove_all(root);
  }
  // Makes a key with the command on the same state directory, not through the server's gated
  // stores, and takes the first line of the output as the key.
  std::string joinKey() {
    CommandResult r = runControl({"authkey", "--state", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  std::string root, dir;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::unique_ptr<control::ControlServer> server;
  int port = 0;
  int stop = -1;
  std::thread loop;
};

TEST_F(GatedServer, AHangingStoreCallHoldsOnlyTheConnectionThatWaitsForIt) {
  TestNode b(port);
  ASSERT_EQ(b.login("b", joinKey())["type"], "welcome");
  // Made before the gate closes, so that the only thing left to hang is a's login.
  std::string key = joinKey();
  gate->close("findByKey");
  TestNode a(port);
  json answer;
  // The login blocks, so it needs a thread of its own. That thread writes answer, which is read
  // only after join().
  std::thread login([&] { answer = a.login("a", key); });
  // Makes sure a's call is really held before b is tried; otherwise b's pong could come before a
  // reached the store.
  ASSERT_TRUE(gate->waitFor([&] { return gate->waiting == 1; }));
  // a's login hangs in the store; b is served meanwhile.
  b.conn->send({{"type", "ping"}});
  EXPECT_TRUE(b.conn->recvType("pong"));
  gate->open();
  login.join();
  EXPECT_EQ(answer["type"], "welcome") << answer.dump();
  // Once the gate opens a's login completes, and b is told about it with a new peer list.
  EXPECT_TRUE(b.conn->recvType("peers"));
}

// A welcome waits for the node's session to be written; what the server did
// meanwhile shows in the peer lists of a node that was online before.
TEST_F(GatedServer, SessionsQueuedBehindOneWriteGoInTheNextTogether) {
  TestNode watcher(port);
  ASSERT_EQ(watcher.login("watcher", joinKey())["type"], "welcome");
  // The watcher's own write has to be finished before the gate closes. It is the first 1 in the
  // sizes checked below.
  ASSERT_TRUE(gate->waitFor([&] { return gate->sessionsWritten == 1; }));
  std::vector<std::unique_ptr<TestNode>> nodes;
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    nodes.push_back(std::make_unique<TestNode>(port));
    // All keys are made before any login starts, so the threads only read this vector.
    keys.push_back(joinKey());
  }
  gate->close("applySessions");
  // Sized once and never grown, so each thread can write its own element while the others run.
  std::vector<json> answers(nodes.size());
  std::atomic<int> answered = 0;
  std::vector<std::thread> logins;
  auto login = [&](std::size_t i) {
    logins.emplace_back([&, i] {
      answers[i] = nodes[i]->login("n" + std::to_string(i), keys[i]);
      ++answered;
    });
  };
  login(0);
  // n0 has to be held alone before the others start, or the held call could carry more than one
  // session.
  EXPECT_TRUE(gate->waitFor([&] { return gate->waiting == 1; }));  // n0's session
  for (std::size_t i = 1; i < nodes.size(); ++i) login(i);
  auto allOnline = [&](const json& peers) {
    for (const auto& n : nodes) {
      auto e = peerOf(peers, n->keyHex());
      if (!e || (*e)["online"] != true) return false;
    }
    return true;
  };
  bool welcomedAll = false;
  // Peer lists may arrive while only some of the nodes are online, so lists are read until one
  // shows all four. A single wait lasts up to a second, the whole loop about ten.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !welcomedAll && std::chrono::steady_clock::now() < deadline;) {
    auto peers = watcher.conn->recvType("peers", 1s);
    welcomedAll = peers && allOnline(*peers);
  }
  EXPECT_TRUE(welcomedAll);
  {
    std::lock_guard lock(gate->mu);
    // The watcher's call and n0's held one. The other three sessions must not start a call of
    // their own while that one is under way.
    EXPECT_EQ(gate->sessionCalls, (std::vector<std::size_t>{1, 1}));
  }
  // The watcher sees all four online, yet none of them has its welcome, because no session of
  // theirs is written.
  EXPECT_EQ(answered, 0);
  gate->open();
  for (auto& t : logins) t.join();
  for (const json& a : answers) EXPECT_EQ(a["type"], "welcome") << a.dump();
  std::lock_guard lock(gate->mu);
  // Opening the gate lets n0's call finish, then n1, n2 and n3 go together in one call of three.
  EXPECT_EQ(gate->sessionCalls, (std::vector<std::size_t>{1, 1, 3}));
}

TEST_F(GatedServer, ASessionWriteThatFailedIsWrittenAgain) {
  gate->sessionFailures = 1;
  TestNode a(port);
  // The welcome still arrives, although the first write of this session fails.
  ASSERT_EQ(a.login("a", joinKey())["type"], "welcome");
  ASSERT_TRUE(gate->waitFor([&] { return gate->sessionsWritten == 1; }));
  {
    std::lock_guard lock(gate->mu);
    // The same single session twice: the call that failed and the one that repeated it.
    EXPECT_EQ(gate->sessionCalls, (std::vector<std::size_t>{1, 1}));
  }
  // A separate store without the gate, so the check reads what is in the database and not what the
  // server remembers.
  auto store = control::openSqliteStore(dir, false);
  ASSERT_TRUE(store);
  auto states = (*store)->nodeStates();
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_TRUE(states->front().online);
  // The row has to name this server as the one the node is connected to.
  EXPECT_EQ(states->front().serverId, server->serverId());
}

}  // namespace
}  // namespace controltest
