// Which replies of the brain give an answer, end to end.
#include "ask_support.h"

#include "brain/timeout.h"

namespace trainhelper::testing {
namespace {

const json kAnswer = {{"answer", {{"do", "take"}}}};

// Through the real HTTPS post: what the wire adds to a reply (its status,
// redirects that are not followed, bytes in front, time). What ask() makes of
// every kind of reply body is in ask_answer_test.cpp, without a server.
TEST(AskReplies, OnlyATrustedJsonReplyOfStatus200WithAnAnswerGivesOne) {
  TestBrain brain;
  struct {
    std::string name;
    json reply;
    int code;
    std::string out;
  } cases[] = {
      {"signed answer", {{"json", kAnswer}, {"sign", json::object()}}, 0, "{\"do\":\"take\"}\n"},
      {"status 500", {{"status", 500}, {"json", kAnswer}}, 2, ""},
      {"status 302",
       {{"status", 302}, {"json", kAnswer}, {"headers", {{"location", "/elsewhere"}}}},
       2,
       ""},
      {"byte-order mark first",
       {{"json", kAnswer}, {"sign", json::object()}, {"prefixHex", "efbbbf"}},
       0,
       "{\"do\":\"take\"}\n"},
      {"not JSON", {{"text", "<html>answer</html>"}}, 2, ""},
      {"slower than the limit", {{"json", kAnswer}, {"delayMs", 8000}}, 2, ""},
      {"body slower than the limit", {{"json", kAnswer}, {"bodyDelayMs", 8000}}, 2, ""},
      {"never answers", {{"hang", true}}, 2, ""},
  };
  for (const auto& c : cases) {
    HelperWorld world(brain);  // a fresh helper folder: no answer mark
    // A limit well above a loaded machine's exchange, well below the delays.
    world.env["VESK_TRAIN_BRAIN_TIMEOUT_MS"] = "1500";
    brain.reply(c.reply);
    ProcessResult r = askOnce(world);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  EXPECT_EQ(brain.requests().size(), std::size(cases));
}

TEST(AskReplies, ServersThatDontAnswerGiveNoAnswer) {
  TestBrain brain;
  HelperWorld world(brain);
  world.env["VESK_TRAIN_BRAIN_TIMEOUT_MS"] = "600";
  for (const std::string& base : {brain.silentBase(), TestBrain::refusedBase(), std::string("/")}) {
    world.env["VESKHALL_SERVER"] = base;
    ProcessResult r = askOnce(world);
    EXPECT_EQ(r.code, 2) << base;
    EXPECT_EQ(r.out, "") << base;
  }
}

TEST(AskReplies, NegativeTimeoutIsOneMillisecond) {
  TestBrain brain;
  brain.reply({{"json", kAnswer}, {"delayMs", 300}});
  HelperWorld world(brain);
  world.env["VESK_TRAIN_BRAIN_TIMEOUT_MS"] = "-5";
  EXPECT_EQ(askOnce(world).code, 2);
  world.env.erase("VESK_TRAIN_BRAIN_TIMEOUT_MS");
  EXPECT_EQ(askOnce(world).code, 0);
}

TEST(RequestTimeout, MillisecondsAsEcmascriptReadsThem) {
  using std::chrono::nanoseconds;
  struct {
    std::string text;
    nanoseconds want;
  } cases[] = {
      {"", nanoseconds(15'000'000'000)},      {"0", nanoseconds(15'000'000'000)},
      {"-0", nanoseconds(15'000'000'000)},    {"abc", nanoseconds(15'000'000'000)},
      {" \t\n", nanoseconds(15'000'000'000)}, {"NaN", nanoseconds(15'000'000'000)},
      {"-5", nanoseconds(1'000'000)},         {"-Infinity", nanoseconds(1'000'000)},
      {"Infinity", nanoseconds(1'000'000)},   {"2.5", nanoseconds(2'500'000)},
      {" 0x10 ", nanoseconds(16'000'000)},    {"1e3", nanoseconds(1'000'000'000)},
      {"0.0000015", nanoseconds(1)},          {"250", nanoseconds(250'000'000)},
      {"1e300", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) EXPECT_EQ(requestTimeout(c.text), c.want) << "\"" << c.text << "\"";
}

}  // namespace
}  // namespace trainhelper::testing
