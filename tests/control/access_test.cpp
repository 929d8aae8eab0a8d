// The access rules on real servers: tags from join keys and the tag
// command, the policy commands, and what each node is sent, on two servers
// of one network (a SQLite folder or a PostgreSQL database).
#include <gtest/gtest.h>

#include <chrono>

#include "fresh_store.h"
#include "pg_cluster.h"
#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

// The next message of `type` whose entry (a peers list's entry of `key`, or
// the message itself) satisfies `ok`; none within the limit.
template <typename Pred>
std::optional<json> until(TestNode& n, const std::string& type, Pred ok,
                          std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto m = n.conn->recvType(type, std::max(left, std::chrono::milliseconds(0)));
    if (!m || ok(*m)) return m;
  }
}

class Access : public ::testing::TestWithParam<StoreKind> {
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
    ASSERT_NO_FATAL_FAILURE(first.start());
    ASSERT_NO_FATAL_FAILURE(second.start());
  }
  // The node of this name as `nodes --json` lists it.
  json listedNode(const std::string& name) {
    CommandResult r = first.command("nodes", {"--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const json& j : json::parse(r.out)) {
      if (j["name"] == name) return j;
    }
    return json();
  }
  TestServer first;
  TestServer second;
};

TEST_P(Access, TagsComeFromTheJoinKeyAndTheTagCommandReachesEveryServer) {
  const std::string key = first.authkey({"--tag", "runner", "--tag", "ci"});
  CommandResult keys = first.command("keys");
  EXPECT_NE(keys.out.find("usable   ci,runner\n"), std::string::npos) << keys.out;
  TestNode runner(first.port());
  json welcome = runner.login("runner-1", key);
  ASSERT_EQ(welcome["type"], "welcome") << welcome.dump();
  EXPECT_EQ(welcome["self"]["tags"], json({"ci", "runner"}));
  TestNode other(second.port());
  ASSERT_EQ(other.login("other", first.authkey())["type"], "welcome");
  auto tagged = [&](const json& tags) {
    return [&, tags](const json& peers) {
      auto e = peerOf(peers, runner.keyHex());
      return e && e->value("tags", json::array()) == tags;
    };
  };
  EXPECT_TRUE(until(other, "peers", tagged(json({"ci", "runner"}))));
  EXPECT_EQ(listedNode("runner-1")["tags"], json({"ci", "runner"}));

  CommandResult changed = first.command("tag", {"runner-1", "+deploy", "-runner"});
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(changed.out,
            "runner-1 (" + listedNode("runner-1")["id"].get<std::string>() + ") tags: ci,deploy\n");
  // The node on the other server hears of it at once.
  EXPECT_TRUE(until(other, "peers", tagged(json({"ci", "deploy"}))));
  EXPECT_NE(first.command("nodes").out.find("  ci,deploy\n"), std::string::npos);
  ASSERT_EQ(first.command("tag", {"runner-1", "-ci", "-deploy"}).status, 0);
  EXPECT_TRUE(until(other, "peers", tagged(json::array())));  // no tags: no "tags" field

  struct Refused {
    std::vector<std::string> words;
    int status;
    std::string error;
  };
  const Refused refused[] = {
      {{"runner-1", "+Deploy"}, 2, "bad tag change +Deploy"},
      {{"runner-1", "deploy"}, 2, "bad tag change deploy"},
      {{"nobody", "+x"}, 1, "nobody"},
  };
  for (const Refused& r : refused) {
    CommandResult out = first.command("tag", r.words);
    EXPECT_EQ(out.status, r.status) << out.err;
    EXPECT_NE(out.err.find(r.error), std::string::npos) << out.err;
  }
  std::vector<std::string> many;
  for (int i = 0; i < 17; ++i) many.push_back("+t" + std::to_string(i));
  many.insert(many.begin(), "runner-1");
  CommandResult tooMany = first.command("tag", many);
  EXPECT_EQ(tooMany.status, 1);
  EXPECT_NE(tooMany.err.find("a node has at most 16 tags"), std::string::npos) << tooMany.err;
  EXPECT_EQ(first.command("authkey", {"--tag", "A"}).status, 2);
}

INSTANTIATE_TEST_SUITE_P(Stores, Access, bothStores(), storeKindName);

}  // namespace
}  // namespace controltest
