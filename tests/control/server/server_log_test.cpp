// The control server's running log: its time stamps and what it says once.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The journal stamps every line itself: a server whose standard error is the
// journal's stream writes none of its own; one told of another stream (its
// standard error redirected since), or of none, does.
TEST(ServerLog, NoTimeStampOfItsOwnWhenStandardErrorIsTheJournal) {
  struct Case {
    const char* what;
    bool journal;
    std::vector<std::string> env;
    bool stamped;
  };
  const Case cases[] = {
      {"standard error is the journal", true, {}, false},
      {"the journal is another file", false, {"JOURNAL_STREAM=1:2"}, true},
      {"a malformed value", false, {"JOURNAL_STREAM=journal"}, true},
      {"no journal", false, {}, true},
  };
  const std::regex stamped("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ vesk-mesh-control: .*");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server;
    server.journal = c.journal;
    std::vector<std::string> env = c.env;
    if (c.env.empty() && !c.journal) env.push_back("JOURNAL_STREAM=");
    ASSERT_NO_FATAL_FAILURE(server.start({}, env));
    EXPECT_EQ(server.stop(), 0);
    const std::vector<std::string> logged = lines(server.log());
    ASSERT_GE(logged.size(), 3u) << server.log();
    for (const std::string& line : logged) {
      if (c.stamped) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
      } else {
        EXPECT_TRUE(line.starts_with("vesk-mesh-control: ")) << line;
      }
    }
    EXPECT_EQ(logged.back(), c.stamped ? logged.back().substr(0, 21) + "vesk-mesh-control: stopped"
                                       : "vesk-mesh-control: stopped");
  }
}

// A node on loopback sends the same endpoints at every login: the server
// says once that it drops them, not once a login.
TEST(ServerLog, DroppedLoopbackEndpointsAreToldOncePerNode) {
  TestServer server;
  server.loopbackEndpoints = false;
  ASSERT_NO_FATAL_FAILURE(server.start());
  const std::string key = server.authkey({"--reusable"});
  TestNode a(server.port());
  TestNode b(server.port());
  for (int login = 0; login < 3; ++login) {
    for (TestNode* n : {&a, &b}) {
      if (login > 0) n->reconnect(server.port());
      json answer = n->login(n == &a ? "a" : "b", key, {"127.0.0.1:5000", "10.0.0.1:5000"});
      ASSERT_EQ(answer["type"], "welcome") << answer.dump();
      ASSERT_TRUE(n->conn->recvType("peers"));
    }
  }
  const std::string log = server.log();
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(count(log, std::string("vesk-mesh-control: node ") + name +
                             ": loopback or unspecified endpoints not passed on: "
                             "127.0.0.1:5000\n"),
              1u)
        << log;
  }
  EXPECT_EQ(count(log, "not passed on"), 2u) << log;
}

}  // namespace
}  // namespace controltest
