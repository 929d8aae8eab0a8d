// What one stranger or one member can take of the server is bounded: queued
// bytes, time to log in, connections per source and in all, lines before
// login, endpoint updates, keys.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

json hello(const std::string& keyHex) {
  return {{"type", "hello"}, {"version", 1}, {"nodeKey", keyHex}, {"name", "x"}, {"os", "linux"}};
}

json relayHello(const std::string& keyHex) {
  return {{"type", "relay-hello"}, {"version", 2}, {"nodeKey", keyHex}};
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The ways a connection stands before login: nothing sent yet, or a node's
// or a relay's hello sent and answered.
struct Opening {
  const char* name;
  json first;  // null: nothing is sent
  const char* answer;
};

std::vector<Opening> openings(const TestKey& key) {
  return {
      {"silent", json(), nullptr},
      {"hello", hello(key.publicHex()), "challenge"},
      {"relay-hello", relayHello(key.publicHex()), "relay-challenge"},
  };
}

// Sends the opening's first message; true when its answer is the next line.
bool sendOpening(LineConn& c, const Opening& k) {
  if (k.first.is_null()) return true;
  c.send(k.first);
  auto answer = c.recv();
  return answer && (*answer)["type"] == k.answer;
}

TEST(Guard, UnreadPongsCloseTheConnectionAndLeaveMemoryBounded) {
  TestServer server;
  // Under AddressSanitizer freed memory rests in a quarantine that would
  // count as growth; a small one keeps the measure about the queue.
  server.start({"--login-timeout", "1m"}, {"ASAN_OPTIONS=quarantine_size_mb=4"});
  long before = residentKiB(server.pid());
  // A stranger: a hello with a fresh key, no answer to the challenge, pings
  // without reading a byte.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  TestKey key;
  std::string first = hello(key.publicHex()).dump() + "\n";
  ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  std::string pings;
  for (int i = 0; i < 4096; ++i) pings += "{\"type\":\"ping\"}\n";
  const std::size_t kBound = 256u << 20;  // far beyond what the server may queue
  std::size_t sent = 0;
  while (sent < kBound) {
    ssize_t n = ::send(fd, pings.data(), pings.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_LT(sent, kBound) << "the server never closed the connection";
  long grown = residentKiB(server.pid()) - before;
  EXPECT_LT(grown, 32 * 1024) << "server memory grew with the pongs by " << grown << " KiB";
  EXPECT_NE(server.log().find("does not read what the server sends"), std::string::npos)
      << server.log();
  // And it serves on.
  TestNode n(server.port());
  EXPECT_EQ(n.login("after", server.authkey())["type"], "welcome");
}

TEST(Guard, ConnectionThatDoesNotLogInWithinTheDeadlineIsClosed) {
  TestServer server;
  server.start({"--login-timeout", "300ms"});
  TestKey key;
  for (const Opening& k : openings(key)) {
    LineConn c(server.port());
    ASSERT_TRUE(sendOpening(c, k)) << k.name;
    auto answer = c.recv();
    ASSERT_TRUE(answer) << k.name;
    EXPECT_EQ(*answer, json({{"type", "error"}, {"message", "login not finished within 300ms"}}))
        << k.name;
    EXPECT_TRUE(c.endsWithin());
  }
}

TEST(Guard, RelayConnectionsSigningInCountAgainstTheSourceCap) {
  TestServer server;
  server.start({"--max-unauthenticated", "2"});
  TestKey key;
  std::vector<std::unique_ptr<LineConn>> signingIn;
  for (int i = 0; i < 2; ++i) {
    signingIn.push_back(std::make_unique<LineConn>(server.port(), "127.0.0.2"));
    signingIn.back()->send(relayHello(key.publicHex()));
    ASSERT_TRUE(signingIn.back()->recvType("relay-challenge"));
  }
  LineConn over(server.port(), "127.0.0.2");
  EXPECT_TRUE(over.endsWithin());
}

TEST(Guard, UnauthenticatedConnectionsAreCappedPerSourceWhileAKeyedNodeJoins) {
  TestServer server;
  server.start({"--max-unauthenticated", "3"});
  std::vector<std::unique_ptr<LineConn>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<LineConn>(server.port(), "127.0.0.2"));
  }
  // The server has taken the three once it answers one of them.
  TestKey key;
  silent[0]->send(hello(key.publicHex()));
  ASSERT_TRUE(silent[0]->recvType("challenge"));
  LineConn over(server.port(), "127.0.0.2");
  EXPECT_TRUE(over.endsWithin());
  TestNode member(server.port(), "127.0.0.1");
  EXPECT_EQ(member.login("member", server.authkey())["type"], "welcome");
  // A place comes free when one of them goes.
  silent.pop_back();
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    LineConn again(server.port(), "127.0.0.2");
    again.send(hello(key.publicHex()));
    admitted = again.recvType("challenge", std::chrono::milliseconds(200)).has_value();
  }
  EXPECT_TRUE(admitted);
}

TEST(Guard, StrangersOverTheTotalMakeRoomWhileAKnownNodeStillLogsIn) {
  TestServer server;
  server.start({"--max-unauthenticated-total", "3", "--keyed-reserve", "1"});
  TestNode member(server.port());
  ASSERT_EQ(member.login("member", server.authkey())["type"], "welcome");
  // The member logs in again; its hello names a key the server knows.
  member.reconnect(server.port(), "127.0.0.9");
  member.conn->send(hello(member.keyHex()));
  auto challenge = member.conn->recvType("challenge");
  ASSERT_TRUE(challenge);
  // Twice as many strangers as their budget, each from an address of its
  // own, each taken by the server (its challenge came) before the next.
  std::vector<std::unique_ptr<LineConn>> strangers;
  std::vector<std::unique_ptr<TestKey>> keys;
  for (int i = 0; i < 6; ++i) {
    const std::string from = "127.0.0." + std::to_string(10 + i);
    strangers.push_back(std::make_unique<LineConn>(server.port(), from.c_str()));
    keys.push_back(std::make_unique<TestKey>());
    strangers.back()->send(hello(keys.back()->publicHex()));
    ASSERT_TRUE(strangers.back()->recvType("challenge")) << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(strangers[i]->endsWithin()) << "oldest " << i;
  for (int i = 3; i < 6; ++i) {
    strangers[i]->send({{"type", "ping"}});
    EXPECT_TRUE(strangers[i]->recvType("pong")) << "newest " << i;
  }
  const std::string nonce = (*challenge)["nonce"];
  member.conn->send(
      {{"type", "auth"},
       {"sig", member.key.signHex("vesk-mesh login\n" + nonce + "\n" + member.keyHex())}});
  auto answer = member.conn->recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["type"], "welcome") << *answer;
}

TEST(Guard, OutOfDescriptorsTheListenerRestsAndComesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The server of this build is the sanitizers' too: their runtime opens
  // pipes for its own checks, which fail (and end the server) when no
  // descriptor is left.
  GTEST_SKIP() << "no sanitizer runtime works without descriptors";
#endif
  TestServer server;
  server.start();
  // Room for a few more descriptors only.
  const std::string fds = "/proc/" + std::to_string(server.pid()) + "/fd";
  auto open = std::distance(std::filesystem::directory_iterator(fds), {});
  rlimit rl{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &rl), 0);
  rlimit low = rl;
  low.rlim_cur = static_cast<rlim_t>(open + 4);
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<LineConn>> waiting;
  for (int i = 0; i < 12; ++i) waiting.push_back(std::make_unique<LineConn>(server.port()));
  // The server takes what it can and rests its listener until the next
  // tick, each time: a few lines a second, not a loop that spins.
  auto rests = [&] {
    const std::string log = server.log();
    std::size_t n = 0;
    for (auto at = log.find("pausing new connections"); at != std::string::npos;
         at = log.find("pausing new connections", at + 1)) {
      ++n;
    }
    return n;
  };
  std::size_t seen = 0;
  for (int i = 0; i < 2000 && (seen = rests()) < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(seen, 3u) << server.log();
  EXPECT_LT(seen, 10u) << "the listener woke the loop over and over";
  waiting.clear();
  TestNode n(server.port());
  EXPECT_EQ(n.login("after", server.authkey())["type"], "welcome");
}

TEST(Guard, EmptyLinesBeforeLoginCloseTheConnection) {
  TestServer server;
  server.start();
  TestKey key;
  for (const Opening& k : openings(key)) {
    LineConn c(server.port());
    ASSERT_TRUE(sendOpening(c, k)) << k.name;
    c.sendRaw(std::string(64 * 1024, '\n'));
    auto answer = c.recv();
    ASSERT_TRUE(answer) << k.name;
    EXPECT_EQ(*answer,
              json({{"type", "error"}, {"message", "bad message: empty line before login"}}))
        << k.name;
    EXPECT_TRUE(c.endsWithin()) << k.name;
  }
}

TEST(Guard, ALongPipelineOfLinesAfterLoginIsAnsweredInOrder) {
  TestServer server;
  server.start();
  TestNode n(server.port());
  ASSERT_EQ(n.login("n", server.authkey())["type"], "welcome");
  // Pings with empty lines between them, in one write, then a message that
  // a logged-in node may not send: every ping is answered before its error.
  constexpr int kPings = 10000;
  std::string pipeline;
  for (int i = 0; i < kPings; ++i) pipeline += "{\"type\":\"ping\"}\n\r\n\n";
  pipeline += "{\"type\":\"auth\",\"sig\":\"" + std::string(128, '0') + "\"}\n";
  n.conn->sendRaw(pipeline);
  int pongs = 0;
  for (;;) {
    auto m = n.conn->recv();
    ASSERT_TRUE(m) << "after " << pongs << " pongs";
    if ((*m)["type"] == "pong") {
      ++pongs;
    } else if ((*m)["type"] == "error") {
      EXPECT_EQ((*m)["message"], "bad message: unexpected message");
      break;
    }
  }
  EXPECT_EQ(pongs, kPings);
}

TEST(Guard, SmallOrderAndNonCanonicalKeysAreRefusedAtHello) {
  TestServer server;
  server.start();
  const std::string zeros(62, '0');
  const std::vector<std::string> keys = {
      "01" + zeros,                                                        // the identity
      "00" + zeros,                                                        // order 4
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8, sign set
      "01" + std::string(60, '0') + "80",                                  // identity, sign set
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
  };
  for (const std::string& k : keys) {
    LineConn c(server.port());
    c.send(hello(k));
    auto answer = c.recv();
    ASSERT_TRUE(answer) << k;
    EXPECT_EQ(*answer, json({{"type", "error"},
                             {"message", "bad node key: not a usable Ed25519 public key"}}))
        << k;
  }
  // The identity with its fixed signature that verifies any text.
  LineConn c(server.port());
  c.send(hello("01" + zeros));
  c.send({{"type", "auth"}, {"sig", "01" + std::string(126, '0')}});
  auto answer = c.recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["type"], "error");
  std::string listed = server.command("nodes").out;
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << listed;  // the header alone
}

TEST(Guard, LoopbackAndUnspecifiedEndpointsAreNotPassedOn) {
  TestServer server;
  server.loopbackEndpoints = false;
  server.start();
  TestNode n(server.port());
  json w = n.login("n", server.authkey(),
                   {"127.0.0.1:41000", "0.0.0.0:41000", "[::1]:41000", "[::]:41000",
                    "[::ffff:127.0.0.1]:41000", "192.0.2.1:41000", "[2001:db8::1]:41000"});
  ASSERT_EQ(w["type"], "welcome");
  EXPECT_EQ(w["self"]["endpoints"], json({"192.0.2.1:41000", "[2001:db8::1]:41000"}));
}

TEST(Guard, EndpointUpdateFloodsAreCoalesced) {
  TestServer server;
  server.start({"--endpoint-interval", "3s"});
  TestNode a(server.port()), b(server.port());
  ASSERT_EQ(a.login("a", server.authkey(), {"192.0.2.1:1"})["type"], "welcome");
  ASSERT_EQ(b.login("b", server.authkey())["type"], "welcome");
  ASSERT_TRUE(b.conn->recvType("peers"));
  for (int port = 2; port <= 21; ++port) {
    a.conn->send({{"type", "endpoints"}, {"endpoints", {"192.0.2.1:" + std::to_string(port)}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int lists = 0;
  for (;;) {
    auto peers = b.conn->recvType("peers");
    ASSERT_TRUE(peers) << "the last update never arrived";
    ++lists;
    auto entry = peerOf(*peers, a.keyHex());
    if (entry && (*entry)["endpoints"] == json({"192.0.2.1:21"})) break;
  }
  EXPECT_LE(lists, 2) << "20 updates sent one list each";
}

TEST(Guard, OneKeyOnTwoComputersIsToldAndNotPingPonged) {
  TestServer server;
  server.start();
  TestNode original(server.port());
  ASSERT_EQ(original.login("clone", server.authkey())["type"], "welcome");
  // The key signs for every connection: the test plays both computers.
  auto sameKey = [&](TestNode& n) {
    n.conn = std::make_unique<LineConn>(server.port());
    return n.login("clone", "");
  };
  const std::string replaced = "replaced by a newer connection of the same node";
  const std::string inUse =
      "node key in use elsewhere: another computer logs in with this node's key; give each "
      "computer its own state folder";
  std::unique_ptr<LineConn> previous = std::move(original.conn);
  std::vector<std::string> told;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(sameKey(original)["type"], "welcome") << i;
    auto error = previous->recvType("error");
    ASSERT_TRUE(error) << i;
    told.push_back((*error)["message"]);
    previous = std::move(original.conn);
  }
  EXPECT_EQ(told, (std::vector<std::string>{replaced, replaced, inUse}));
  // Now the online connection keeps the key, and hears of the conflict once.
  json refused = sameKey(original);
  EXPECT_EQ(refused, json({{"type", "error"}, {"message", inUse}}));
  auto warning = previous->recvType("warning");
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning, json({{"type", "warning"}, {"code", "key-in-use"}, {"message", inUse}}));
  EXPECT_EQ(sameKey(original), refused);
  previous->send({{"type", "ping"}});
  EXPECT_TRUE(previous->recvType("pong"));
}

}  // namespace
}  // namespace controltest
