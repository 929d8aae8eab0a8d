// Joining the network: join keys, approval, signatures, names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

// Each test logs nodes in to a running control server and compares the JSON lines it sends back.
// gtest builds a new fixture for every test, so each has its own TestServer, started before the
// body runs. A test takes a join key from the server, hands it to a node's login, which returns
// the answer, and reads what follows from the node's connection. Operator commands run through the
// server object, and their exit status and output are checked beside what the nodes were told.
class Login : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  TestServer server;
};

TEST_F(Login, JoinKeyRegistersTheNodeWithItsAssignments) {
  TestNode n(server.port());
  json w = n.login("Build Box", server.authkey(), {"192.0.2.1:41000", "[2001:db8::1]:41000"});
  ASSERT_EQ(w["type"], "welcome") << w.dump();
  EXPECT_EQ(w["domain"], "mesh.internal");
  // Zeroed and filled to one byte less than its size, so the name is terminated even if
  // gethostname cuts it short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(w["relayName"], host);  // by default the computer's name
  const json& self = w["self"];
  EXPECT_EQ(self["name"], "build-box");
  EXPECT_EQ(self["dnsName"], "build-box.mesh.internal.");
  EXPECT_EQ(self["os"], "linux");
  EXPECT_EQ(self["online"], true);
  EXPECT_EQ(self["nodeKey"], n.keyHex());
  EXPECT_EQ(self["endpoints"], json({"192.0.2.1:41000", "[2001:db8::1]:41000"}));
  ASSERT_EQ(self["addrs"].size(), 2u);
  std::string v4 = self["addrs"][0];
  std::string v6 = self["addrs"][1];
  in_addr a4{};
  ASSERT_EQ(inet_pton(AF_INET, v4.c_str(), &a4), 1) << v4;
  EXPECT_EQ(ntohl(a4.s_addr) & 0xffc00000u, 0x64400000u) << v4;  // inside 100.64.0.0/10
  in6_addr a6{};
  ASSERT_EQ(inet_pton(AF_INET6, v6.c_str(), &a6), 1) << v6;
  EXPECT_EQ(a6.s6_addr[0], 0xfd) << v6;  // unique-local
  // A plain recv: the list must be the very next line after the welcome, and is sent even when it
  // is empty.
  auto peers = n.conn->recv();
  ASSERT_TRUE(peers);
  EXPECT_EQ(*peers, json({{"type", "peers"}, {"peers", json::array()}}));
}

TEST_F(Login, UsedOrUnknownJoinKeyIsRefused) {
  std::string key = server.authkey();
  TestNode first(server.port());
  ASSERT_EQ(first.login("first", key)["type"], "welcome");
  // The first key was spent by the login above; the second has the issued form, 40 hex digits, but
  // was not issued here. Both get the same answer.
  for (const std::string& bad :
       {key, std::string("vmk-00112233445566778899aabbccddeeff00112233")}) {
    TestNode n(server.port());
    json answer = n.login("second", bad);
    EXPECT_EQ(answer,
              json({{"type", "error"}, {"message", "join key refused: unknown or already used"}}));
    EXPECT_TRUE(n.conn->endsWithin());
  }
  // Refused nodes leave nothing behind.
  CommandResult nodes = server.command("nodes");
  // Checked first, since a failed command with no output would pass the search below.
  EXPECT_EQ(nodes.status, 0);
  EXPECT_EQ(nodes.out.find("second"), std::string::npos) << nodes.out;
}

// A node of another make may send a key of any form; one that is not of the
// issued form is named as malformed, and leaves nothing behind.
TEST_F(Login, MalformedJoinKeyIsNamedAsSuch) {
  // Kept unspent: the second case sends it with a cut fingerprint, and the last login needs it
  // still valid.
  const std::string key = server.authkey();
  const struct {
    std::string given, reason;
  } cases[] = {
      {"vmk-abc", "vmk- wants 40 hex digits behind it, not 3"},
      {key + "-0123",
       "the server certificate's fingerprint at its end wants 64 hex digits, not 4 "
       "(was the key cut short?)"},
  };
  for (const auto& c : cases) {
    TestNode n(server.port());
    EXPECT_EQ(n.login("malformed", c.given),
              json({{"type", "error"}, {"message", "malformed join key: " + c.reason}}));
    EXPECT_TRUE(n.conn->endsWithin());
  }
  EXPECT_EQ(server.command("nodes").out.find("malformed"), std::string::npos);
  TestNode n(server.port());
  EXPECT_EQ(n.login("keyed", key)["type"], "welcome");  // the real key is unspent
}

TEST_F(Login, NodeWithoutKeyWaitsForApprovalAndIsWelcomedOnceApproved) {
  TestNode member(server.port());
  ASSERT_EQ(member.login("member", server.authkey())["type"], "welcome");
  // Takes the member's first list off the connection, so that the read after the approval gets the
  // one naming the laptop.
  ASSERT_TRUE(member.conn->recvType("peers"));

  TestNode laptop(server.port());
  json p = laptop.login("laptop", "");
  ASSERT_EQ(p["type"], "pending") << p.dump();
  std::string id = p["id"];
  EXPECT_EQ(p["message"],
            "this node waits for approval; on the control server run: "
            "vesk-mesh-control approve --state DIR " +
                id + " (DIR: the server's state folder)");
  CommandResult listed = server.command("nodes");
  // The newline before and the space behind match the id only as a whole first column. With the
  // newline at 40 and the next at 90, the row is the 49 characters from 41.
  auto row = listed.out.find("\n" + id + " ");
  ASSERT_NE(row, std::string::npos) << listed.out;
  std::string line = listed.out.substr(row + 1, listed.out.find('\n', row + 1) - row - 1);
  EXPECT_NE(line.find(" laptop "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" yes      -                     -                     -"))
      << line;  // pending, never seen, no key expiry, no tags

  CommandResult approved = server.command("approve", {id});
  ASSERT_EQ(approved.status, 0) << approved.err;
  EXPECT_EQ(approved.out, "approved laptop (" + id + ")\n");
  // Arrives on the connection that was left pending; the laptop does not log in again.
  auto w = laptop.conn->recvType("welcome");
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)["self"]["name"], "laptop");
  auto laptopPeers = laptop.conn->recvType("peers");
  ASSERT_TRUE(laptopPeers);
  EXPECT_EQ(peerKeys(*laptopPeers), std::vector<std::string>{member.keyHex()});
  auto memberPeers = member.conn->recvType("peers");
  ASSERT_TRUE(memberPeers);
  EXPECT_EQ(peerKeys(*memberPeers), std::vector<std::string>{laptop.keyHex()});

  // Approval works once: the node is no longer pending, so its id is not found.
  CommandResult again = server.command("approve", {id});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "vesk-mesh-control: no pending node has the id or name " + id + "\n");
}

TEST_F(Login, NodeKeyWithoutItsPrivateKeyIsRefused) {
  TestNode owner(server.port());
  ASSERT_EQ(owner.login("owner", server.authkey())["type"], "welcome");
  ASSERT_TRUE(owner.conn->recvType("peers"));

  TestNode impostor(server.port());
  // No join key is given, and the node key named is one the server already knows, so the answer
  // turns on the signature.
  json answer = impostor.login("owner", "", {}, &owner.key);
  EXPECT_EQ(answer["type"], "error");
  EXPECT_EQ(answer["message"],
            "bad signature: the node does not hold the private key of its node key");
  EXPECT_TRUE(impostor.conn->endsWithin());
  // The owner's connection goes on.
  owner.conn->send({{"type", "ping"}});
  // A successful login with the same key would have replaced this connection.
  auto pong = owner.conn->recvType("pong");
  EXPECT_TRUE(pong);
}

TEST_F(Login, TakenNameGetsASuffix) {
  std::vector<std::unique_ptr<TestNode>> nodes;
  // Order matters: "Box" and "box!" both reduce to "box", so they take the next free suffix, 2 and
  // then 3.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"box", "box"}, {"Box", "box-2"}, {"box!", "box-3"}, {"other", "other"}};
  for (const auto& [asked, given] : cases) {
    nodes.push_back(std::make_unique<TestNode>(server.port()));
    json w = nodes.back()->login(asked, server.authkey());
    EXPECT_EQ(w["self"]["name"], given) << asked;
    EXPECT_EQ(w["self"]["dnsName"], given + ".mesh.internal.");
  }
}

}  // namespace
}  // namespace controltest
