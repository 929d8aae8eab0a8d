// One post to a real HTTPS server (the test brain) and the reply as JSON.
#include <gtest/gtest.h>

#include <chrono>

#include "env/post.h"
#include "jsjson/writer.h"
#include "scoped_env.h"
#include "test_brain.h"

namespace trainhelper::testing {
namespace {

using namespace std::chrono_literals;

// Runs post() against a test server that gives a prepared reply and records what it received. A
// test sets the reply with brain.reply(), posts, then checks the result and, where the request
// matters, brain.requests(). Failure has two levels: no value when no response came, and a value
// with err set when the body broke off after the status had arrived. In the fixture, brain must be
// declared before env, because members are built in that order and env asks brain for its CA file.
class Post : public ::testing::Test {
 protected:
  TestBrain brain;
  // Trust the test CA; a proxy in the environment must make no difference.
  ScopedEnv env{{{"SSL_CERT_FILE", brain.caFile()},
                 {"SSL_CERT_DIR", std::nullopt},
                 {"https_proxy", "http://127.0.0.1:9"},
                 {"HTTPS_PROXY", "http://127.0.0.1:9"},
                 {"all_proxy", "http://127.0.0.1:9"}}};
};

TEST_F(Post, SendsOnePostWithOnlyTheContentTypeHeaderOverHttp2) {
  // An error status is still a response: 500 must give a value, without err, and with its body
  // readable as JSON.
  brain.reply({{"status", 500}, {"json", {{"e", 1}}}});
  auto r = post(brain.base() + "/api/x?q=1", R"({"a":"é"})", 5s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 500);
  EXPECT_FALSE(r->err.has_value());
  EXPECT_EQ(jsjson::Stringify(trainhelper::json(*r)), R"({"e":1})");
  auto seen = brain.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].httpVersion, "2.0");
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/x?q=1");
  EXPECT_EQ(seen[0].body, R"({"a":"é"})");
  // Besides the HTTP/2 pseudo-headers, what the client always sends.
  std::vector<std::string> names;
  for (const auto& [name, value] : seen[0].headers.items()) {
    if (!name.starts_with(":")) names.push_back(name);
  }
  // The list is compared whole, so one more header, such as user-agent, fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type"}));
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
}

TEST(PostHttp1, ServerWithoutHttp2IsSpokenToInHttp11) {
  TestBrain brain(true);
  ScopedEnv env({{"SSL_CERT_FILE", brain.caFile()}});
  brain.reply({{"json", {{"a", 1}}}});
  auto r = post(brain.base() + "/p", "{}", 5s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->body, R"({"a":1})");
  auto seen = brain.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].httpVersion, "1.1");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
}

// The body keeps its bytes as received, and one leading byte-order mark is passed over just for
// parsing: ten bytes stay in the first body while its JSON is {"a":1}. With two marks the second
// is left in front of {}, so nothing parses.
TEST_F(Post, BodiesAreKeptWholeAndReadAsJsonAfterAByteOrderMark) {
  struct {
    json reply;
    long status;
    std::string body;
    std::string asJson;  // "" for nothing
  } cases[] = {
      {{{"hex", "efbbbf7b2261223a317d"}}, 200, "\xef\xbb\xbf{\"a\":1}", R"({"a":1})"},
      {{{"hex", "efbbbf"}}, 200, "\xef\xbb\xbf", ""},
      {{{"hex", "efbbbfefbbbf7b7d"}}, 200, "\xef\xbb\xbf\xef\xbb\xbf{}", ""},
      {{{"status", 404}, {"text", "not json"}}, 404, "not json", ""},
      {{{"status", 201}, {"text", " [1,2] "}}, 201, " [1,2] ", "[1,2]"},
      {{{"hex", "00ff"}}, 200, std::string("\0\xff", 2), ""},
      {{{"text", ""}}, 200, "", ""},
  };
  for (const auto& c : cases) {
    brain.reply(c.reply);
    auto r = post(brain.base() + "/p", "{}", 5s);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, c.status) << c.reply.dump();
    EXPECT_EQ(r->body, c.body) << c.reply.dump();
    jsjson::V* value = trainhelper::json(*r);
    if (c.asJson.empty()) {
      EXPECT_EQ(value, nullptr) << c.reply.dump();
    } else {
      EXPECT_EQ(jsjson::Stringify(value), c.asJson) << c.reply.dump();
    }
  }
}

TEST_F(Post, ABodyCutByTheTimeLimitIsKeptWithItsFailureAndNeverParsed) {
  // The body is held up for 8000 ms against a limit of 1500 ms, so the status and the first of its
  // six bytes arrive and the rest doesn't.
  brain.reply({{"text", "[1, 2]"}, {"bodyDelayMs", 8000}});
  auto r = post(brain.base() + "/p", "{}", 1500ms);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[");
  ASSERT_TRUE(r->err.has_value());
  EXPECT_NE(r->err->find("post " + brain.base() + "/p: "), std::string::npos) << *r->err;
  EXPECT_EQ(trainhelper::json(*r), nullptr);
}

TEST_F(Post, NoResponseIsAnError) {
  struct {
    std::string name;
    std::string url;
    json reply;
  } cases[] = {
      {"slow answer", brain.base() + "/p", {{"json", {{"answer", 1}}}, {"delayMs", 3000}}},
      {"never answers", brain.base() + "/p", {{"hang", true}}},
      {"accepts and is silent", brain.silentBase() + "/p", {}},
      {"refuses", TestBrain::refusedBase() + "/p", {}},
      {"path alone", "/api/veskpod/train/round", {}},
      {"untrusted certificate", "https://localhost.invalid:1/p", {}},
      {"other scheme", "file:///etc/passwd", {}},
  };
  for (const auto& c : cases) {
    brain.reply(c.reply);
    // The limit is far below the 3000 ms of the slow answer, and it is also what ends the wait on
    // a server that stays silent.
    auto r = post(c.url, "{}", 400ms);
    EXPECT_FALSE(r.has_value()) << c.name;
    if (!r.has_value()) {
      EXPECT_FALSE(r.error().empty()) << c.name;
    }
  }
}

TEST_F(Post, TheTestCaIsTrustedOnlyWhenNamedByFileOrFolder) {
  brain.reply({{"text", "{}"}});
  // Takes away the file the fixture named; SSL_CERT_DIR is already unset there, so nothing names
  // the test CA.
  ScopedEnv noCa({{"SSL_CERT_FILE", std::nullopt}});
  EXPECT_FALSE(post(brain.base() + "/p", "{}", 5s).has_value());
  TempDir certs;
  certs.write("ca.pem", readFile(brain.caFile()));
  // OpenSSL finds a CA in a folder by a file name made from the subject's hash, so ca.pem is not
  // found until rehash has added that name.
  ASSERT_EQ(runProcess("openssl", {"rehash", certs.path()}, {{"PATH", "/usr/bin:/bin"}}).code, 0);
  ScopedEnv folder({{"SSL_CERT_DIR", certs.path()}});
  auto r = post(brain.base() + "/p", "{}", 5s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace trainhelper::testing
