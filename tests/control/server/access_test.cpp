// The access rules on real servers: tags from join keys and the tag
// command, the policy commands, and what each node is sent, on two servers
// of one network (a SQLite folder or a PostgreSQL database).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>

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

// A node of deltas as it keeps its list and rules from what it is sent.
struct Follower {
  TestNode node;
  std::string id;
  std::map<std::string, json> peers;  // by name
  json rules;                         // the last rules line; null: none came
  json self;
  int fullLists = 0;  // peers lines taken

  explicit Follower(int port) : node(port) { node.deltas = true; }
  bool join(const std::string& name, const std::string& key) {
    json w = node.login(name, key);
    if (w["type"] != "welcome") return false;
    id = w["self"]["id"];
    self = w["self"];
    return true;
  }
  void take(const json& m) {
    const std::string type = m.value("type", "");
    if (type == "peers") {
      ++fullLists;
      peers.clear();
      for (const json& p : m["peers"]) peers[p["name"]] = p;
    } else if (type == "peer" && m["node"]["id"] == id) {
      self = m["node"];
    } else if (type == "peer") {
      std::erase_if(peers, [&](const auto& e) { return e.second["id"] == m["node"]["id"]; });
      peers[m["node"]["name"]] = m["node"];
    } else if (type == "peer-gone") {
      std::erase_if(peers, [&](const auto& e) { return e.second["id"] == m["id"]; });
    } else if (type == "rules") {
      rules = m;
    }
  }
  // Takes messages until `ok` holds; false when it did not within 10 s.
  template <typename Pred>
  bool until(Pred ok) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ok(*this)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto m = node.conn->recv(left);
      if (!m) return false;
      take(*m);
    }
    return true;
  }
  [[nodiscard]] std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& [name, p] : peers) out.insert(name);
    return out;
  }
};

auto sees(std::set<std::string> names) {
  return [names](const Follower& f) { return f.names() == names; };
}

auto rulesOf(int version, std::size_t count) {
  return [version, count](const Follower& f) {
    return f.rules.is_object() && f.rules["version"] == version &&
           f.rules.value("rules", json::array()).size() == count;
  };
}

const char* const kFleetPolicy = R"({"rules": [
  {"from": ["tag:laptop"], "to": ["tag:runner:22", "tag:web:80,443"]},
  {"from": ["node:deploy-1"], "to": ["tag:db:5432"]},
  {"from": ["*"], "to": ["node:docs:443"]}
]})";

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
  // Writes `text` to a file of the state folder and runs `policy set` on it.
  CommandResult setPolicy(const std::string& text) {
    const std::string path = first.stateDir() + "/policy.json";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return first.command("policy", {"set", path});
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

TEST_P(Access, APolicyReachesEveryServerAndNodeAndEachSeesOnlyWhatItMayReach) {
  Follower runner1(first.port()), laptop(first.port()), runner2(second.port()), db(second.port());
  const std::string runnerKey = first.authkey({"--reusable", "--tag", "runner"});
  ASSERT_TRUE(runner1.join("runner-1", runnerKey));
  ASSERT_TRUE(runner2.join("runner-2", runnerKey));
  ASSERT_TRUE(laptop.join("laptop", first.authkey({"--tag", "laptop"})));
  ASSERT_TRUE(db.join("db", first.authkey({"--tag", "db"})));
  // No policy: everybody sees everybody, and no rules line comes.
  EXPECT_TRUE(runner1.until(sees({"runner-2", "laptop", "db"})));
  EXPECT_TRUE(first.log().find("the network has no access policy") != std::string::npos);
  EXPECT_EQ(first.command("policy", {"show"}).out,
            "no policy: every node may reach every port of every other node\n");

  // A bad document changes nothing.
  CommandResult bad =
      setPolicy("{\"rules\": [\n  {\"from\": [\"tag:laptop\"], \"to\": [\"tag:runner:0\"]}\n]}");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(
      bad.err.find("policy.json: policy line 2, column 35: \"tag:runner:0\": port 0 is out of "
                   "range (1 to 65535)"),
      std::string::npos)
      << bad.err;
  EXPECT_EQ(first.command("policy", {"show"}).out.substr(0, 10), "no policy:");

  CommandResult good = setPolicy(kFleetPolicy);
  ASSERT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "policy version 1 in force (3 rules)\n");
  // Each node, on either server, gets the rules that concern it and loses
  // the peers no rule connects it with.
  EXPECT_TRUE(runner1.until(rulesOf(1, 2)));  // laptop's rule and docs'
  EXPECT_TRUE(runner1.until(sees({"laptop"})));
  EXPECT_TRUE(runner2.until(rulesOf(1, 2)));
  EXPECT_TRUE(runner2.until(sees({"laptop"})));
  EXPECT_TRUE(laptop.until(rulesOf(1, 2)));
  EXPECT_TRUE(laptop.until(sees({"runner-1", "runner-2"})));
  EXPECT_TRUE(db.until(rulesOf(1, 2)));  // deploy-1's rule and docs'
  EXPECT_TRUE(db.until(sees({})));
  EXPECT_EQ(runner1.rules["rules"][0],
            json::parse(R"({"from":["tag:laptop"],"to":["tag:runner:22","tag:web:80,443"]})"));
  runner1.node.conn->send({{"type", "rules-applied"}, {"version", 1}});

  CommandResult show = first.command("policy", {"show"});
  EXPECT_EQ(show.out, std::string("version 1\n") + kFleetPolicy + "\n");
  struct Check {
    std::vector<std::string> words;
    int status;
    std::string out;
  };
  const Check checks[] = {
      {{"laptop", "runner-1", "22"}, 0, "allowed by rule 1\n"},
      {{"laptop", "runner-1", "23"}, 1, "denied: no rule lets laptop reach runner-1:23\n"},
      {{"runner-1", "runner-2", "22"}, 1, "denied: no rule lets runner-1 reach runner-2:22\n"},
      {{runner1.id, "laptop", "22"}, 1, "denied: no rule lets runner-1 reach laptop:22\n"},
  };
  for (const Check& c : checks) {
    CommandResult r = first.command("policy", {"check", c.words[0], c.words[1], c.words[2]});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }

  // A tag change is a delta of what it changes: laptop without its tag
  // sees nobody and learns its own tags; the runners lose it.
  ASSERT_EQ(first.command("tag", {"laptop", "-laptop"}).status, 0);
  EXPECT_TRUE(laptop.until(sees({})));
  EXPECT_TRUE(laptop.until(rulesOf(1, 1)));  // docs' rule only
  EXPECT_TRUE(laptop.until([](const Follower& f) { return !f.self.contains("tags"); }));
  EXPECT_TRUE(runner2.until(sees({})));
  EXPECT_TRUE(runner1.until(sees({})));
  ASSERT_EQ(first.command("tag", {"laptop", "+laptop"}).status, 0);
  EXPECT_TRUE(runner2.until(sees({"laptop"})));
  EXPECT_TRUE(laptop.until(sees({"runner-1", "runner-2"})));

  // A new policy costs each node what changes for it: deltas, no lists.
  const int lists = runner1.fullLists + runner2.fullLists + laptop.fullLists + db.fullLists;
  ASSERT_EQ(setPolicy(R"({"rules": [{"from": ["tag:laptop"], "to": ["tag:runner:22"]},
    {"from": ["tag:runner"], "to": ["tag:db:5432"]}]})")
                .status,
            0);
  EXPECT_TRUE(db.until(sees({"runner-1", "runner-2"})));
  EXPECT_TRUE(db.until(rulesOf(2, 1)));
  EXPECT_TRUE(runner1.until(sees({"laptop", "db"})));
  EXPECT_TRUE(runner1.until(rulesOf(2, 2)));
  EXPECT_TRUE(laptop.until(rulesOf(2, 1)));
  EXPECT_TRUE(runner2.until(sees({"laptop", "db"})));
  EXPECT_EQ(runner1.fullLists + runner2.fullLists + laptop.fullLists + db.fullLists, lists);

  // The policy and the tags survive a restart: a node that logs in again
  // gets its rules before its list, and the list as the rules make it.
  ASSERT_EQ(first.stop(), 0);
  ASSERT_NO_FATAL_FAILURE(first.start());
  runner1.node.reconnect(first.port());
  json w = runner1.node.login("runner-1", "");
  ASSERT_EQ(w["type"], "welcome") << w.dump();
  EXPECT_EQ(w["self"]["tags"], json({"runner"}));
  auto next = runner1.node.conn->recv();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["type"], "rules") << next->dump();
  EXPECT_EQ((*next)["version"], 2);
  runner1.take(*next);
  EXPECT_TRUE(runner1.until(sees({"laptop", "db"})));
}

INSTANTIATE_TEST_SUITE_P(Stores, Access, bothStores(), storeKindName);

}  // namespace
}  // namespace controltest
