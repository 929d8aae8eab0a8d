// The operator's commands on a running network of either store: join key
// ids, nodes named by name, revoked keys still listed, last seen and JSON.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "control/base/timestamp.h"
#include "fresh_store.h"
#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

class OperatorCommands : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::Postgres) {
      fresh = makeFreshStore(StoreKind::Postgres);
      ASSERT_TRUE(fresh);
      server.storeArgs = {"--store", fresh->location().url};
    }
    ASSERT_NO_FATAL_FAILURE(server.start({"--endpoint-interval", "0s"}));
  }

  json listed(const char* what) {
    CommandResult r = server.command(what, {"--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_array()) << r.out;
    return j;
  }

  // The JSON object of the node with this id, once `holds` is true of it.
  json nodeUntil(const std::string& id, const std::function<bool(const json&)>& holds) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    json last;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const json& n : listed("nodes")) {
        if (n["id"] == id) last = n;
      }
      if (!last.is_null() && holds(last)) return last;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "node " << id << " never got there: " << last.dump();
    return last;
  }

  std::unique_ptr<FreshStore> fresh;
  TestServer server;
};

INSTANTIATE_TEST_SUITE_P(, OperatorCommands, bothStores(), storeKindName);

TEST_P(OperatorCommands, AuthkeyTellsTheIdOnStandardErrorAndKeepsTheKeyAloneOnOutput) {
  CommandResult made = server.command("authkey", {"--reusable"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(std::regex_match(made.out, std::regex("vmk-[0-9a-f]{40}\n"))) << made.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(made.err, m, std::regex("join key id ([0-9a-f]{12})\n")))
      << made.err;
  json keys = listed("keys");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["id"], m[1].str());
}

TEST_P(OperatorCommands, ApproveAndRemoveTakeANameButNotOneThatTwoNodesShare) {
  TestNode web(server.port());
  ASSERT_EQ(web.login("web", server.authkey())["type"], "welcome");
  TestNode a(server.port());
  TestNode b(server.port());
  json pa = a.login("twin", "");
  json pb = b.login("twin", "");
  ASSERT_EQ(pa["type"], "pending");
  ASSERT_EQ(pb["type"], "pending");
  const std::string ida = pa["id"], idb = pb["id"];
  std::string webId;
  for (const json& n : listed("nodes")) {
    if (n["name"] == "web") webId = n["id"];
  }
  ASSERT_FALSE(webId.empty());
  // The listing is in the order the pending nodes came.
  struct Case {
    const char* what;
    const char* command;
    std::string word;
    int status;
    std::string says;  // standard output for 0, else standard error
  };
  const Case cases[] = {
      {"two pending nodes named alike", "approve", "twin", 1,
       "vesk-mesh-control: 2 pending nodes are named twin: " + ida + " (pending), " + idb +
           " (pending); give the ID of one\n"},
      {"one of them by id", "approve", ida, 0, "approved twin (" + ida + ")\n"},
      {"a name a node and a pending one share", "remove", "twin", 1,
       "vesk-mesh-control: 2 nodes are named twin: " + ida + " (100.64.0.2), " + idb +
           " (pending); give the ID of one\n"},
      {"the only pending one named so", "approve", "twin", 0, "approved twin-2 (" + idb + ")\n"},
      {"a registered node by name", "remove", "web", 0, "removed web (" + webId + ")\n"},
      {"a name nobody has", "remove", "web", 1,
       "vesk-mesh-control: no node has the id or name web\n"},
      {"approving a node that is not pending", "approve", "twin", 1,
       "vesk-mesh-control: no pending node has the id or name twin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandResult r = server.command(c.command, {c.word});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(c.status == 0 ? r.out : r.err, c.says);
  }
  EXPECT_TRUE(web.conn->endsWithin());  // removed: its connection ends
}

TEST_P(OperatorCommands, ARevokedKeyStaysListedWithItsState) {
  const std::string key = server.authkey({"--reusable"});
  TestNode n(server.port());
  ASSERT_EQ(n.login("n", key)["type"], "welcome");
  std::string id = listed("keys")[0]["id"];
  const std::int64_t before = control::unixNow();
  CommandResult revoked = server.command("revoke", {id});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  CommandResult table = server.command("keys");
  EXPECT_TRUE(std::regex_search(table.out,
                                std::regex("\n" + id + "  reusable +1 +\\S+ +never +revoked +-\n")))
      << table.out;
  json k = listed("keys")[0];
  EXPECT_EQ(k["state"], "revoked");
  EXPECT_EQ(k["uses"], 1);
  EXPECT_EQ(k["reusable"], true);
  EXPECT_EQ(k["expires"], nullptr);
  ASSERT_TRUE(k["revoked"].is_string()) << k.dump();
  EXPECT_GE(k["revoked"].get<std::string>(), control::rfc3339(before));
  EXPECT_EQ(k["tags"], json::array());
  EXPECT_EQ(k.size(), 9u) << k.dump();  // id, reusable, ephemeral, uses, created, expires,
                                        // revoked, state, tags
  TestNode late(server.port());
  EXPECT_EQ(late.login("late", key)["message"],
            "join key refused: it was revoked; ask for a new one");
}

TEST_P(OperatorCommands, NodesShowWhenANodeWasLastSeenInTheTableAndInJson) {
  TestNode n(server.port());
  ASSERT_EQ(n.login("web", server.authkey())["type"], "welcome");
  TestNode waiting(server.port());
  ASSERT_EQ(waiting.login("laptop", "")["type"], "pending");
  std::string id;
  for (const json& j : listed("nodes")) {
    if (j["name"] == "web") id = j["id"];
  }
  ASSERT_FALSE(id.empty());
  json online = nodeUntil(id, [](const json& j) { return j["online"] == true; });
  EXPECT_TRUE(online["last_seen"].is_string()) << online.dump();  // now
  EXPECT_EQ(online["ipv4"], "100.64.0.1");
  EXPECT_EQ(online["pending"], false);
  CommandResult table = server.command("nodes");
  EXPECT_TRUE(
      table.out.starts_with("ID            NAME                      IPV4             IPV6 "
                            "                                    ONLINE  PENDING  LAST "
                            "SEEN             KEY EXPIRES           TAGS\n"))
      << table.out;
  // Keys have a life by default (180 days from the join).
  ASSERT_TRUE(online["key_expires"].is_string()) << online.dump();
  const std::string expires = online["key_expires"];
  EXPECT_NE(table.out.find(" yes     no       now                   " + expires + "  -\n"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find(" -                                        no      yes      -"
                           "                     -                     -\n"),
            std::string::npos)
      << table.out;  // the pending one: no addresses, never seen

  const std::string before = control::rfc3339(control::unixNow());
  n.conn.reset();
  json gone = nodeUntil(
      id, [](const json& j) { return j["online"] == false && j["last_seen"].is_string(); });
  const std::string after = control::rfc3339(control::unixNow());
  ASSERT_TRUE(gone["last_seen"].is_string()) << gone.dump();
  const std::string seen = gone["last_seen"];
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, after);
  EXPECT_NE(server.command("nodes").out.find(" no      no       " + seen + "  " + expires + "  -\n"),
            std::string::npos);
  for (const json& j : listed("nodes")) {
    if (j["name"] != "laptop") continue;
    EXPECT_EQ(j["pending"], true);
    EXPECT_EQ(j["ipv4"], nullptr);
    EXPECT_EQ(j["ipv6"], nullptr);
    EXPECT_EQ(j["last_seen"], nullptr);
    EXPECT_EQ(j["key_expires"], nullptr);  // a waiting node's key has no life yet
    EXPECT_EQ(j.size(), 10u) << j.dump();  // id, name, ipv4, ipv6, online, pending,
                                           // ephemeral, last_seen, key_expires, tags
  }
}

}  // namespace
}  // namespace controltest
