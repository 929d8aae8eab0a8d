// VESK_TRAIN_DEBUG=1: one line on standard error for each reason the brain
// gave no answer, and the configuration file and server used; never the
// token. Without the variable standard error stays empty.
#include <gtest/gtest.h>

#include <functional>

#include "test_brain.h"

namespace trainhelper::testing {
namespace {

// Compares what the helper writes to standard error with and without the debug variable, for an
// answer and for the reasons that give none. Each case prepares a fresh world and a reply, then
// runs the same command twice, first quiet and then with the variable set to 1. The told lines are
// stripped of the prefix and matched against lines built from the world and the brain, since paths
// and ports are known only at run time.
constexpr const char* kPrefix = "vesk-train-helper debug: ";

// An empty setUp leaves the world as it was made. The code holds for both runs, so turning
// debugging on must not change the outcome.
struct debugCase {
  const char* name;
  json reply;
  std::function<void(HelperWorld&)> setUp;
  int code;
  // The lines after kPrefix; a line ending in "…" stands for any text with
  // that beginning.
  std::function<std::vector<std::string>(const HelperWorld&, const TestBrain&)> lines;
};

// The configuration line of a world whose runner.json is in its home.
std::string configured(const HelperWorld& world, const std::string& server) {
  return "configuration " + world.home + "/.config/veskpod/runner.json, server " + server;
}

// With a want of "post failed: …" the line "post failed: refused" fits, since only the text before
// the mark is compared. This leaves out the wording of connection errors, which depends on the
// system.
bool fits(const std::string& line, const std::string& want) {
  const std::string any = "\u2026";
  // The mark takes several bytes in UTF-8, so its own size is cut off and not a single character.
  if (want.ends_with(any)) return line.starts_with(want.substr(0, want.size() - any.size()));
  return line == want;
}

TEST(AskDebug, OneLinePerReasonNeverTheTokenAndNothingWithoutTheVariable) {
  TestBrain brain;
  const std::string round = "/api/veskpod/train/round";
  // The configuration line is expected only where a file with a usable token was found; the first
  // two failures have the reason alone. In the last case the reply is accepted and has an answer,
  // but "take" is no decision that pick can print.
  const debugCase cases[] = {
      {"answer", signedAnswer({{"do", "idle"}}), nullptr, 0,
       [](auto& w, auto& b) { return std::vector<std::string>{configured(w, b.base())}; }},
      {"no configuration",
       {{"json", {{"answer", 1}}}},
       [](HelperWorld& w) { w.env["HOME"] = w.dir.file("nowhere"); },
       2,
       [](auto& w, auto&) {
         return std::vector<std::string>{"brain not used: no runner configuration in " +
                                         w.dir.file("nowhere") +
                                         "/.config/veskpod/runner.json, /etc/veskpod/runner.json"};
       }},
      {"no token",
       {{"json", {{"answer", 1}}}},
       [](HelperWorld& w) {
         w.writeConfig({{"token", ""}, {"server", "https://x"}});
       },
       2,
       [](auto& w, auto&) {
         return std::vector<std::string>{"brain not used: no token in the runner configuration " +
                                         w.home + "/.config/veskpod/runner.json"};
       }},
      {"post failed",
       {{"json", {{"answer", 1}}}},
       [](HelperWorld& w) { w.env["VESKHALL_SERVER"] = TestBrain::refusedBase(); },
       2,
       [round](auto& w, auto&) {
         // Read back from the world, so the expected line names the very base that setUp chose.
         const std::string base = w.env.at("VESKHALL_SERVER");
         return std::vector<std::string>{
             configured(w, base), "brain not used: post failed: post " + base + round + ": \u2026"};
       }},
      {"status",
       {{"status", 500}, {"json", {{"answer", 1}}}},
       nullptr,
       2,
       [](auto& w, auto& b) {
         return std::vector<std::string>{configured(w, b.base()), "brain not used: status 500"};
       }},
      {"not JSON",
       {{"text", "<html>"}},
       nullptr,
       2,
       [](auto& w, auto& b) {
         return std::vector<std::string>{configured(w, b.base()),
                                         "brain not used: the reply is not JSON"};
       }},
      {"unsigned with the mark",
       {{"json", {{"answer", {{"do", "idle"}}}}}},
       [](HelperWorld& w) { w.dir.write("here/.answers-signed", testKeyID() + "\n"); },
       2,
       [](auto& w, auto& b) {
         return std::vector<std::string>{configured(w, b.base()),
                                         "brain not used: the reply is unsigned while the answer "
                                         "mark " +
                                             w.here + "/.answers-signed demands a signature"};
       }},
      {"no answer",
       {{"json", {{"other", 1}}}},
       nullptr,
       2,
       [](auto& w, auto& b) {
         return std::vector<std::string>{configured(w, b.base()),
                                         "brain not used: the reply has no answer"};
       }},
      {"answer that does not render", signedAnswer({{"do", "take"}}), nullptr, 2,
       [](auto& w, auto& b) {
         return std::vector<std::string>{configured(w, b.base()),
                                         "brain not used: the answer does not render for pick"};
       }},
  };
  for (const debugCase& c : cases) {
    HelperWorld world(brain);
    // Set before setUp runs, so a case could still choose another limit.
    world.env["VESK_TRAIN_BRAIN_TIMEOUT_MS"] = "5000";
    if (c.setUp) c.setUp(world);
    brain.replies({c.reply});
    ProcessResult quiet = world.run({"ask", "pick", "8"}, "12 1 0\n");
    // Set after the quiet run in the same world, so the variable is the one setting that differs
    // between the two runs.
    world.env["VESK_TRAIN_DEBUG"] = "1";
    brain.replies({c.reply});
    ProcessResult told = world.run({"ask", "pick", "8"}, "12 1 0\n");

    EXPECT_EQ(quiet.err, "") << c.name;
    EXPECT_EQ(told.code, c.code) << c.name;
    EXPECT_EQ(quiet.code, c.code) << c.name;
    EXPECT_EQ(told.out, quiet.out) << c.name;
    // Searches the whole output and not single lines, so the token may not turn up in the
    // configuration line either.
    EXPECT_EQ(told.err.find("test-token"), std::string::npos) << c.name << ": " << told.err;
    std::vector<std::string> got;
    // Walks the output line by line. For "ab\ncd\n" the first end is 2 and at moves to 3, then end
    // is 5 and at becomes 6, the size, which stops the loop. Text without a final newline fails
    // the test.
    for (std::size_t at = 0; at < told.err.size();) {
      std::size_t end = told.err.find('\n', at);
      ASSERT_NE(end, std::string::npos) << c.name << ": " << told.err;
      std::string line = told.err.substr(at, end - at);
      ASSERT_TRUE(line.starts_with(kPrefix)) << c.name << ": " << line;
      got.push_back(line.substr(std::string(kPrefix).size()));
      at = end + 1;
    }
    const std::vector<std::string> want = c.lines(world, brain);
    // Has to stop the test on a mismatch, because the loop below indexes got by the size of want.
    ASSERT_EQ(got.size(), want.size()) << c.name << ": " << told.err;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(fits(got[i], want[i])) << c.name << ": " << got[i] << " / " << want[i];
    }
  }
}

TEST(AskDebug, ValuesOtherThanOneSayNothing) {
  TestBrain brain;
  // A status of 500 would produce a reason line if debugging were on, so silence here comes from
  // the variable's value.
  brain.reply({{"status", 500}});
  HelperWorld world(brain);
  // The match is exact: even " 1" with a leading space does not turn debugging on.
  for (const char* value : {"0", "yes", "true", " 1"}) {
    world.env["VESK_TRAIN_DEBUG"] = value;
    ProcessResult r = world.run({"ask", "pick", "8"}, "12 1 0\n");
    EXPECT_EQ(r.code, 2) << value;
    EXPECT_EQ(r.err, "") << value;
  }
}

}  // namespace
}  // namespace trainhelper::testing
