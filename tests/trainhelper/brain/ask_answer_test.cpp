// What ask() does with each reply, in process: a stand-in poster answers in
// the server's place, so that no server runs. The real HTTPS post is covered
// by ask_replies_test.cpp, ask_request_test.cpp and ask_trust_test.cpp.
#include <gtest/gtest.h>

#include <functional>

#include "brain/ask.h"
#include "jsjson/writer.h"
#include "scoped_env.h"
#include "test_brain.h"

namespace trainhelper::testing {
namespace {

// Runs ask() in process against a table of replies and against configurations that give no token.
// The fixture sets the environment and a home configuration, and ask() posts through standIn,
// which records the URL and hands the parsed request to the case's callback. The callback needs
// that request because a signed reply must carry a signature made for the nonce in it. What ask()
// returns is then compared with the case's rendered answer or with its miss reason and message.
constexpr const char* kServer = "https://brain.test";
const json kAnswer = {{"answer", {{"do", "take"}}}};

// Answers each post with what reply() makes of the request it was sent.
class standIn final : public poster {
 public:
  // Takes the callback by value and moves it in, so a case's function is copied from the table and
  // the table stays usable.
  explicit standIn(std::function<Result<reply>(const json& request)> answer)
      : answer_(std::move(answer)) {}
  Result<reply> send(const std::string& url, std::string_view body,
                     std::chrono::nanoseconds) override {
    // The URL is recorded before the callback runs, so a post that ends in a failure still counts
    // as one post.
    urls.push_back(url);
    // json::parse throws on a body that is not JSON, so a malformed request fails the test here
    // instead of reaching the callback.
    return answer_(json::parse(body));
  }
  std::vector<std::string> urls;

 private:
  std::function<Result<reply>(const json&)> answer_;
};

reply ok(std::string body) {
  reply r;
  r.status = 200;
  r.body = std::move(body);
  return r;
}

// The reply text of value, signed for the request's own nonce when sign holds
// signing options (a "keyFile" signs with another key).
std::string replyText(const json& value, const json& request, const json& sign) {
  // Null alone means unsigned. An empty object is not null, so it signs with the default options.
  if (sign.is_null()) return value.dump();
  return signReply(value, "train/round", request.at("nonce").get<std::string>(), sign);
}

// An empty want selects the failure branch of the test. The empty-string answer therefore has the
// two quote characters as its want, which is not an empty string.
struct answerCase {
  const char* name;
  std::function<Result<reply>(const json& request)> answer;
  bool markNamesKey;  // the answer mark holds the test key's identifier
  std::string want;   // Stringify of the answer, when there is one
  askMiss reason;     // otherwise
  std::string message;
};

std::function<Result<reply>(const json&)> with(long status, json value, json sign = nullptr,
                                               std::string prefix = "") {
  // Captures by copy, because the returned function is called long after the parameters of with()
  // are gone.
  return [=](const json& request) {
    reply r = ok(prefix + replyText(value, request, sign));
    r.status = status;
    return Result<reply>(r);
  };
}
std::function<Result<reply>(const json&)> body(std::string text) {
  return [=](const json&) { return Result<reply>(ok(text)); };
}

class AskAnswer : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv vars{{{"VESKPOD_CONFIG", std::nullopt},
                  {"VESKHALL_SERVER", kServer},
                  {"VESK_ANSWER_MARK", std::nullopt},
                  {"VESK_PLAN_CACHE", std::nullopt},
                  {"VESK_TRAIN_BRAIN_TIMEOUT_MS", std::nullopt},
                  {"VESK_TRAIN_DEBUG", std::nullopt}}};
  Env env{dir.file("here"), dir.file("home")};

  void SetUp() override {
    dir.write("here/.keep", "");
    dir.write("home/.config/veskpod/runner.json", R"({"token":"test-token"})");
  }
};

TEST_F(AskAnswer, EachReplyGivesItsAnswerOrTheReasonThereIsNone) {
  const json sign = json::object();
  // Signs with a key other than the one the mark names, so the reply does carry a signature and
  // still has to be refused.
  const json other = {{"keyFile", testDataDir() + "/other-key.pem"}};
  const std::string url = std::string(kServer) + "/api/veskpod/train/round";
  const std::string mark = dir.file("here/.answers-signed");
  // Where want is set, reason is a plain {} and is not looked at. The same unsigned reply appears
  // twice, accepted without the mark and refused with it, so markNamesKey alone decides between
  // the two outcomes.
  const answerCase cases[] = {
      {"signed answer", with(200, kAnswer, sign), false, R"({"do":"take"})", {}, ""},
      {"unsigned before the mark", with(200, kAnswer), false, R"({"do":"take"})", {}, ""},
      {"byte-order mark first",
       with(200, kAnswer, sign, "\xef\xbb\xbf"),
       true,
       R"({"do":"take"})",
       {},
       ""},
      {"false answer", with(200, {{"answer", false}}), false, "false", {}, ""},
      {"zero answer", with(200, {{"answer", 0}}), false, "0", {}, ""},
      {"empty answer", with(200, {{"answer", ""}}), false, R"("")", {}, ""},
      {"no connection",
       [&](const json&) -> Result<reply> { return fail("post " + url + ": Connection refused"); },
       false, "", askMiss::postFailed, "post failed: post " + url + ": Connection refused"},
      {"body cut off",
       [&](const json&) {
         reply r = ok("{\"answer\":");
         r.err = "post " + url + ": transfer closed";
         return Result<reply>(r);
       },
       false, "", askMiss::postFailed, "post failed: post " + url + ": transfer closed"},
      {"status 201", with(201, kAnswer, sign), false, "", askMiss::status, "status 201"},
      {"status 500", with(500, kAnswer), false, "", askMiss::status, "status 500"},
      {"status 302", with(302, kAnswer), false, "", askMiss::status, "status 302"},
      {"byte-order mark alone", body("\xef\xbb\xbf"), false, "", askMiss::notJSON,
       "the reply is not JSON"},
      {"not JSON", body("<html>answer</html>"), false, "", askMiss::notJSON,
       "the reply is not JSON"},
      {"two values", body("{\"answer\":1} {}"), false, "", askMiss::notJSON,
       "the reply is not JSON"},
      {"a string", with(200, "answer"), false, "", askMiss::notJSON,
       "the reply is not a JSON object or array"},
      {"unsigned after the mark", with(200, kAnswer), true, "", askMiss::notTrusted,
       "the reply is unsigned while the answer mark " + mark + " demands a signature"},
      {"signed by another key after the mark", with(200, kAnswer, other), true, "",
       askMiss::notTrusted,
       "the reply is badly signed while the answer mark " + mark + " demands a signature"},
      {"array", with(200, json::array({kAnswer})), false, "", askMiss::noAnswer,
       "the reply has no answer"},
      {"no answer", with(200, {{"other", 1}}), false, "", askMiss::noAnswer,
       "the reply has no answer"},
      {"null answer", with(200, {{"answer", nullptr}}), false, "", askMiss::noAnswer,
       "the reply has no answer"},
  };
  for (const answerCase& c : cases) {
    // All cases share one folder. A mark left from an earlier case would turn the unsigned replies
    // that should pass into refusals, so it is removed before the case decides whether to write
    // its own. Removing a file that does not exist is no error.
    std::filesystem::remove(mark);
    if (c.markNamesKey) dir.write("here/.answers-signed", testKeyID() + "\n");
    standIn server(c.answer);
    auto got = ask(env, "pick", nullptr, kRoundPath, server);
    // Exactly one post is expected whatever the reply, so a 302 is not followed and a failed post
    // is not repeated.
    EXPECT_EQ(server.urls, std::vector<std::string>{url}) << c.name;
    if (!c.want.empty()) {
      // Must be an ASSERT: the next line dereferences got, which is not allowed when it holds an
      // error.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
      EXPECT_EQ(jsjson::Stringify(*got), c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().reason, c.reason) << c.name;
      EXPECT_EQ(got.error().message, c.message) << c.name;
    }
  }
}

TEST_F(AskAnswer, WithoutAConfigurationOrATokenNothingIsPosted) {
  standIn server(body("{}"));
  // Takes away the file SetUp wrote. The expected message also lists /etc/veskpod/runner.json, so
  // the test needs a machine that has no such file.
  std::filesystem::remove(dir.file("home/.config/veskpod/runner.json"));
  auto none = ask(env, "pick", nullptr, kRoundPath, server);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().reason, askMiss::noConfiguration);
  EXPECT_EQ(none.error().message, "no runner configuration in " +
                                      dir.file("home/.config/veskpod/runner.json") +
                                      ", /etc/veskpod/runner.json");

  // Both files exist and both tokens are falsy, the number 0 in one and an empty string in the
  // other. The message has to name the variable's file, although the home file was unusable as
  // well.
  dir.write("variable.json", R"({"token":0})");
  dir.write("home/.config/veskpod/runner.json", R"({"token":""})");
  ScopedEnv variable({{"VESKPOD_CONFIG", dir.file("variable.json")}});
  auto tokenless = ask(env, "pick", nullptr, kRoundPath, server);
  ASSERT_FALSE(tokenless.has_value());
  EXPECT_EQ(tokenless.error().reason, askMiss::noToken);
  EXPECT_EQ(tokenless.error().message,
            "no token in the runner configuration " + dir.file("variable.json"));
  // The same server took both calls, so this one check covers the missing configuration and the
  // missing token.
  EXPECT_TRUE(server.urls.empty());
}

}  // namespace
}  // namespace trainhelper::testing
