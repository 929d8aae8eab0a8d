// Relayed streams: two connections joined byte for byte.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

// Runs one server with three logged-in nodes and joins streams through it over separate line
// connections. A dialler sends a signed relay-dial, the peer hears of it as a relay-request on its
// node connection, and a second connection answers with a signed relay-accept for the same
// session. After both have read relay-ok, the two connections carry raw bytes. The order counts: a
// test waits for the relay-request before it accepts, because the server answers an accept for a
// session it has not yet seen with a refusal.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start();
    // All three ask for the same name, so tests tell them apart by key or by id. A failed login
    // ends SetUp with a fatal failure, and gtest then skips the test body.
    for (auto* n : {&na, &nb, &nc}) {
      *n = std::make_unique<TestNode>(server.port());
      json w = (*n)->login("n", server.authkey());
      ASSERT_EQ(w["type"], "welcome");
      ids.push_back(w["self"]["id"]);
    }
  }
  // The signature covers the session and the peer's key, so neither can be swapped afterwards. The
  // sender is not in the signed text; it is bound by nodeKey, the key the signature has to match.
  json dial(const TestNode& from, const TestNode& to, const std::string& session) {
    return {{"type", "relay-dial"},
            {"nodeKey", from.keyHex()},
            {"peer", to.keyHex()},
            {"session", session},
            {"sig", from.key.signHex("vesk-mesh relay\n" + session + "\n" + to.keyHex())}};
  }
  // The signed text starts with a label other than the dial's, so a signature made for one message
  // does not fit the other.
  json accept(const TestNode& by, const std::string& session) {
    return {{"type", "relay-accept"},
            {"nodeKey", by.keyHex()},
            {"session", session},
            {"sig", by.key.signHex("vesk-mesh relay-accept\n" + session)}};
  }
  // The same n and seed give the same bytes, so a failing run can be repeated. The cast keeps the
  // low byte of each 32-bit output.
  static std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(gen());
    return s;
  }

  TestServer server;
  std::unique_ptr<TestNode> na, nb, nc;  // logged in by SetUp
  std::vector<std::string> ids;          // theirs, in that order
  TestNode& a() { return *na; }
  TestNode& b() { return *nb; }
  TestNode& c() { return *nc; }
};

TEST_F(Relay, JoinsTwoConnectionsByteForByteWithHalfCloseBothWays) {
  const std::string session = "0123456789abcdef";
  LineConn dialer(server.port());
  dialer.send(dial(a(), b(), session));
  auto request = b().conn->recvType("relay-request");
  ASSERT_TRUE(request);
  EXPECT_EQ(*request,
            json({{"type", "relay-request"}, {"session", session}, {"from", a().keyHex()}}));
  LineConn acceptor(server.port());
  acceptor.send(accept(b(), session));
  // Both answers must be read off before raw data flows, or the lines would be taken for the first
  // relayed bytes.
  EXPECT_EQ(dialer.recvLine(), "{\"type\":\"relay-ok\"}");
  EXPECT_EQ(acceptor.recvLine(), "{\"type\":\"relay-ok\"}");

  // 4 MiB one way while the other side reads, then half-close: the reader
  // sees the end and can still send 1 MiB back.
  const std::string there = randomBytes(4 << 20, 1);
  const std::string back = randomBytes(1 << 20, 2);
  // Sending gets its own thread because 4 MiB may not fit in the buffers on the way: a send that
  // blocks while nobody reads would hang the test.
  std::thread sender([&] {
    dialer.sendRaw(there);
    dialer.shutdownWrite();
  });
  std::string got = acceptor.recvBytes(there.size());
  sender.join();
  // Comparing inside EXPECT_TRUE keeps megabytes of random data out of the failure message.
  EXPECT_TRUE(got == there) << "relayed bytes differ (" << got.size() << " bytes came)";
  // The end comes right after the expected bytes, so nothing extra was relayed. It closes one
  // direction only; acceptor still writes below.
  EXPECT_TRUE(acceptor.endsWithin());
  std::thread replier([&] {
    acceptor.sendRaw(back);
    acceptor.shutdownWrite();
  });
  std::string gotBack = dialer.recvBytes(back.size());
  replier.join();
  EXPECT_TRUE(gotBack == back) << "relayed bytes differ (" << gotBack.size() << " bytes came)";
  EXPECT_TRUE(dialer.endsWithin());
}

TEST_F(Relay, StreamsOfARemovedNodeEnd) {
  const std::string session = "6666666666666666";
  LineConn dialer(server.port());
  dialer.send(dial(a(), b(), session));
  ASSERT_TRUE(b().conn->recvType("relay-request"));
  LineConn acceptor(server.port());
  acceptor.send(accept(b(), session));
  ASSERT_EQ(dialer.recvLine(), "{\"type\":\"relay-ok\"}");
  ASSERT_EQ(acceptor.recvLine(), "{\"type\":\"relay-ok\"}");
  // ids[1] is b, the accepting side. a stays registered, yet its half has to end too.
  ASSERT_EQ(server.command("remove", {ids[1]}).status, 0);
  EXPECT_TRUE(acceptor.endsWithin());
  EXPECT_TRUE(dialer.endsWithin());
  // And it cannot start new ones.
  LineConn again(server.port());
  again.send(dial(b(), a(), "7777777777777777"));
  EXPECT_EQ((*again.recv())["message"], "relay refused: not a registered node");
}

TEST_F(Relay, RefusesBadSignInsAndGoesOn) {
  b().conn.reset();  // b offline
  struct Case {
    const char* what;
    json first;
    const char* message;
  };
  // Signed by a but naming b, a registered node, so only the signature can be at fault.
  json forged = dial(a(), c(), "1111111111111111");
  forged["nodeKey"] = b().keyHex();
  const Case cases[] = {
      {"signature by another key", forged, "bad signature"},
      {"peer offline", dial(a(), b(), "2222222222222222"), "relay refused: the peer is not online"},
      {"unknown session", accept(c(), "3333333333333333"), "relay refused: unknown relay session"},
  };
  for (const Case& k : cases) {
    LineConn conn(server.port());
    conn.send(k.first);
    auto answer = conn.recv();
    ASSERT_TRUE(answer) << k.what;
    EXPECT_EQ(*answer, json({{"type", "error"}, {"message", k.message}})) << k.what;
    EXPECT_TRUE(conn.endsWithin()) << k.what;
  }
  // A session meant for c cannot be taken by a.
  const std::string session = "4444444444444444";
  LineConn dialer(server.port());
  dialer.send(dial(a(), c(), session));
  ASSERT_TRUE(c().conn->recvType("relay-request"));
  LineConn thief(server.port());
  // a's signature is valid for a's own key. The answer is the same as for a session nobody
  // dialled, and the attempt must not use the session up: c still takes it below.
  thief.send(accept(a(), session));
  EXPECT_EQ((*thief.recv())["message"], "relay refused: unknown relay session");
  LineConn acceptor(server.port());
  acceptor.send(accept(c(), session));
  EXPECT_EQ(acceptor.recvLine(), "{\"type\":\"relay-ok\"}");
  EXPECT_EQ(dialer.recvLine(), "{\"type\":\"relay-ok\"}");
}

}  // namespace
}  // namespace controltest
