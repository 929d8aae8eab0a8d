// Bad input on the control protocol is refused cleanly and the server goes on.
#include <gtest/gtest.h>

#include "control/server/message.h"
#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

TEST(Protocol, BadInputIsRefusedAndTheServerGoesOn) {
  TestServer server;
  server.start();
  // 64 hex digits make 32 bytes, so this key passes the nodeKey check and the cases that use it
  // fail at a later field.
  const std::string key(64, 'a');
  struct Case {
    std::string input;
    std::string message;
  };
  // Each message names the check that must refuse the input. A "sig" of 128 zeros has the right
  // length, so it fails for coming before a hello. The bytes ff fe are not valid UTF-8, so that
  // line is refused as JSON before its missing version matters. The 20000 open brackets test deep
  // nesting and still count as a line, while the 102400 bytes of x have no newline: the length
  // limit must act before a line is complete.
  const Case cases[] = {
      {"hello\n", "bad message: not JSON"},
      {"[1,2]\n", "bad message: not a JSON object"},
      {"{\"type\":7}\n", "bad message: \"type\" must be a string"},
      {"{\"type\":\"hello\",\"version\":\"1\"}\n", "bad message: \"version\" must be 1"},
      {"{\"type\":\"hello\",\"version\":1,\"nodeKey\":\"zz\"}\n",
       "bad message: \"nodeKey\" must be hex of 32 bytes"},
      {"{\"type\":\"hello\",\"version\":1,\"nodeKey\":\"" + key + "\",\"endpoints\":\"x\"}\n",
       "bad message: \"endpoints\" must be an array"},
      {"{\"type\":\"hello\",\"version\":1,\"nodeKey\":\"" + key + "\",\"endpoints\":[\"h:1\"]}\n",
       "bad message: \"endpoints\" must hold IP:PORT texts"},
      {"{\"type\":\"hello\",\"version\":1,\"nodeKey\":\"" + key + "\",\"name\":[]}\n",
       "bad message: \"name\" must be a string"},
      {"{\"type\":\"auth\",\"sig\":\"00\"}\n", "bad message: \"sig\" must be hex of 64 bytes"},
      {"{\"type\":\"auth\",\"sig\":\"" + std::string(128, '0') + "\"}\n",
       "bad message: hello expected"},
      {"{\"type\":\"nonsense\"}\n", "bad message: unknown message type"},
      {"{\"type\":\"hello\",\"name\":\"\xff\xfe\"}\n", "bad message: not JSON"},
      {std::string(20000, '[') + "\n", "bad message: not JSON"},
      {std::string(100 * 1024, 'x'), "bad message: line too long"},
  };
  for (const Case& c : cases) {
    // The server ends the connection after an error, so each case needs its own.
    LineConn conn(server.port());
    conn.sendRaw(c.input);
    auto answer = conn.recv();
    ASSERT_TRUE(answer) << c.input.substr(0, 80);
    EXPECT_EQ(*answer, json({{"type", "error"}, {"message", c.message}})) << c.input.substr(0, 80);
    EXPECT_TRUE(conn.endsWithin()) << c.input.substr(0, 80);
  }
  // A second hello after the challenge is refused too.
  TestNode twice(server.port());
  twice.conn->send({{"type", "hello"}, {"version", 1}, {"nodeKey", twice.keyHex()}});
  ASSERT_EQ((*twice.conn->recv())["type"], "challenge");
  // This hello is as well formed as the first. It is refused for its place in the order hello,
  // challenge, auth.
  twice.conn->send({{"type", "hello"}, {"version", 1}, {"nodeKey", twice.keyHex()}});
  EXPECT_EQ((*twice.conn->recv())["message"], "bad message: auth expected");

  // The same server process that refused all the input above must still complete a normal login.
  TestNode good(server.port());
  EXPECT_EQ(good.login("good", server.authkey())["type"], "welcome");
}

TEST(Protocol, HelloFieldsAreReadWithTheirDefaults) {
  const std::string key(64, 'a');
  // Calls the parser directly, without a server. The unknown field "extra" must not make the
  // message fail.
  auto full = control::parseClientMessage(
      "{\"type\":\"hello\",\"version\":1,\"nodeKey\":\"" + key +
      "\",\"name\":\"n\",\"os\":\"linux\",\"authKey\":\"k\",\"endpoints\":[\"1.2.3.4:5\"],"
      "\"extra\":true}");
  ASSERT_TRUE(full) << full.error().message;
  // std::get throws if the parser chose another message type, which fails the test.
  const auto& h = std::get<control::HelloMsg>(*full);
  // The key is kept as raw bytes, not hex: each pair "aa" becomes one byte 0xaa, so 64 digits give
  // 32.
  EXPECT_EQ(h.nodeKey, std::string(32, '\xaa'));
  EXPECT_EQ(h.name, "n");
  EXPECT_EQ(h.authKey, "k");
  EXPECT_EQ(h.endpoints, std::vector<std::string>{"1.2.3.4:5"});
  auto bare =
      control::parseClientMessage("{\"type\":\"hello\",\"version\":1,\"nodeKey\":\"" + key + "\"}");
  ASSERT_TRUE(bare);
  // A missing authKey is no error and reads as empty.
  EXPECT_TRUE(std::get<control::HelloMsg>(*bare).authKey.empty());
}

TEST(Protocol, EndpointsAreIpLiteralsWithAPort) {
  // Ports run from 1 to 65535, without leading zeros or trailing characters. Brackets are required
  // around IPv6 and refused around IPv4. Without them "fd7a::1:80" is itself a complete IPv6
  // address, so no port could be told apart.
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3:41641", true}, {"[fd7a::1]:1", true},     {"[::1]:65535", true},
      {"10.1.2.3:0", false},    {"10.1.2.3:65536", false}, {"10.1.2.3:01", false},
      {"fd7a::1:80", false},    {"host:80", false},        {"10.1.2.3", false},
      {"10.1.2.3:", false},     {"[10.1.2.3]:80", false},  {"10.1.2.3:8x", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(control::isEndpoint(text), ok) << text;
}

}  // namespace
}  // namespace controltest
