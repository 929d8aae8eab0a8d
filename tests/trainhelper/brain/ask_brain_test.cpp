// The ask command end to end: the helper built with the test key against the
// test brain, through its command line.
#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "helper_process.h"
#include "test_brain.h"

namespace trainhelper::testing {
namespace {

// The state of the one request the brain saw, after checking its envelope.
json sentState(const TestBrain& brain, const std::string& step, const std::string& path) {
  auto seen = brain.requests();
  // Guards seen[0] as well as checking the count. ASSERT macros cannot be used in a function that
  // returns a value, hence ADD_FAILURE and a null state, which then fails the caller's comparison.
  if (seen.size() != 1) {
    ADD_FAILURE() << "requests: " << seen.size();
    return nullptr;
  }
  EXPECT_EQ(seen[0].path, path);
  // The helper has to reach the brain over HTTP/2; a fallback to 1.1 fails here.
  EXPECT_EQ(seen[0].httpVersion, "2.0");
  json body = json::parse(seen[0].body);
  EXPECT_EQ(body.at("step"), step);
  EXPECT_EQ(body.at("token"), "test-token");
  return body.at("state");
}

// Ties one command line and its standard input to the state the brain should receive: queue is the
// raw text, queued the rows expected from it.
struct pickCase {
  const char* name;
  std::vector<std::string> args;  // after "ask pick"
  std::string queue;
  json queued;
  double maxBatch, gather;
};

class AskPick : public ::testing::TestWithParam<pickCase> {};

TEST_P(AskPick, SendsThePickStateAndPrintsTheDecision) {
  const pickCase& c = GetParam();
  TestBrain brain;
  // The ids are a list of strings in the answer and come out as one line, joined by spaces.
  brain.reply(signedAnswer({{"do", "fast"}, {"ids", {"12", "13"}}}));
  HelperWorld world(brain);
  std::vector<std::string> args{"ask", "pick"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // The clock is read in whole seconds on both sides of the run. The state's now must lie between
  // the two readings, so a fractional 100.5 would fail when the second reading is still 100.
  const auto before = std::time(nullptr);
  ProcessResult r = world.run(args, c.queue);
  const auto after = std::time(nullptr);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "do fast\nids 12 13\n");
  EXPECT_EQ(r.err, "");
  json state = sentState(brain, "pick", "/api/veskpod/train/round");
  // Stops before at() would throw on the null that sentState returns when the request count is
  // wrong.
  ASSERT_TRUE(state.is_object());
  const double now = state.at("now");
  EXPECT_TRUE(now >= static_cast<double>(before) && now <= static_cast<double>(after)) << now;
  // The time differs from run to run. With it removed the rest can be compared whole, so an
  // unexpected extra member fails too.
  state.erase("now");
  EXPECT_EQ(state, json({{"queued", c.queued}, {"maxBatch", c.maxBatch}, {"gather", c.gather}}));
}

// Without arguments the state has a maxBatch of 8 and a gather of 180, and "abc" and "Infinity"
// lead to the same values. In FurtherWordsIgnored the carriage return after "12 1 1" is dropped,
// the row with id "abc" is left out, and the third word "x" changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Forms, AskPick,
    ::testing::Values(pickCase{"Defaults", {}, "", json::array(), 8, 180},
                      pickCase{"MaxBatchOnly",
                               {"5"},
                               "12 1 0\n",
                               {{{"id", "12"}, {"fast", true}, {"after", false}}},
                               5,
                               180},
                      pickCase{"FurtherWordsIgnored",
                               {"5", "60", "x"},
                               "12 1 1\r\nabc 1 1\n",
                               {{{"id", "12"}, {"fast", true}, {"after", true}}},
                               5,
                               60},
                      pickCase{
                          "BadNumbersFallBack", {"abc", "Infinity"}, "", json::array(), 8, 180}),
    [](const auto& p) { return std::string(p.param.name); });

// The files map is the full content of the folder, name to text, so a file too many fails just as
// a missing one does.
struct redFilesCase {
  const char* name;
  json answer;
  int code;
  std::string out;
  std::map<std::string, std::string> files;  // the round folder afterwards
};

class AskRedFiles : public ::testing::TestWithParam<redFilesCase> {};

// The round folder does not exist: it is made, the state is all empty, and
// the answer's list files land in it.
TEST_P(AskRedFiles, WritesTheAnswersListFiles) {
  const redFilesCase& c = GetParam();
  TestBrain brain;
  brain.reply(signedAnswer(c.answer));
  HelperWorld world(brain);
  // Neither rounds nor r1 exists yet, so the helper has to make both levels.
  const fs::path dir = fs::path(world.dir.path()) / "rounds" / "r1";
  ProcessResult r = world.run({"ask", "red", dir.string()});
  EXPECT_EQ(r.code, c.code) << r.err;
  EXPECT_EQ(r.out, c.out);
  // With no files to read the state has no rerun member at all; it appears once the folder holds
  // rerun-ran, as a later test shows.
  EXPECT_EQ(sentState(brain, "red", "/api/veskpod/train/round"),
            json::parse(R"({"ids":[],"fails":[],"base":[],"cut":false,"touched":{}})"));
  std::map<std::string, std::string> files;
  // The iterator throws when the folder is missing, so even PassWithNote, which expects no files,
  // demands that the folder was made.
  for (const auto& e : fs::directory_iterator(dir)) {
    files[e.path().filename().string()] = readFile(e.path());
  }
  EXPECT_EQ(files, c.files);
}

// A fail_one answer without an added list still leaves an empty added file. In
// FailingAddBaseKeepsTheRowsFile addBase is a string instead of a list: rerun-files-ask is already
// written by then and stays, add-base is not made, and nothing is printed, so the decision is
// printed after the files are done.
INSTANTIATE_TEST_SUITE_P(
    Cases, AskRedFiles,
    ::testing::Values(
        redFilesCase{"Rerun",
                     {{"do", "rerun"}, {"files", {"a.test", "b.test"}}, {"addBase", {"m"}}},
                     0,
                     "do rerun\n",
                     {{"rerun-files-ask", "a.test\nb.test\n"}, {"add-base", "m\n"}}},
        redFilesCase{"FailOneAlone",
                     {{"do", "fail_one"}, {"kind", "alone"}},
                     0,
                     "do fail_one\nkind alone\n",
                     {{"added", ""}}},
        redFilesCase{"FailOneAdds",
                     {{"do", "fail_one"}, {"kind", "adds"}, {"added", {"x", "y"}}},
                     0,
                     "do fail_one\nkind adds\n",
                     {{"added", "x\ny\n"}}},
        redFilesCase{"FailingAddBaseKeepsTheRowsFile",
                     {{"do", "rerun"}, {"files", {"a"}}, {"addBase", "main"}},
                     2,
                     "",
                     {{"rerun-files-ask", "a\n"}}},
        redFilesCase{"PassWithNote",
                     {{"do", "pass"}, {"note", "main_already_red"}},
                     0,
                     "do pass\nnote main_already_red\n",
                     {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AskRed, SendsTheRoundFolderWithoutReachingOutOfTouched) {
  TestBrain brain;
  brain.reply(signedAnswer({{"do", "halve"}, {"first", {"12"}}, {"second", {"13"}}}));
  HelperWorld world(brain);
  const fs::path dir = fs::path(world.dir.path()) / "round";
  // Covers a carriage return, a repeated id and an id that is a path. Joined to the touched
  // folder, "../ids" would lead back to this very file, which exists, so its empty list in the
  // expected state shows that it was not read.
  writeFile(dir / "ids", "12\r\n13\n12\n../ids\n");
  // Only 12 has a touched file; 13 has none and must come out as an empty list, not as an absent
  // key.
  writeFile(dir / "touched" / "12", "a.ts\n");
  writeFile(dir / "fails", "t1 failed\n");
  // This file alone brings the rerun member into the state, with ran true and with files and
  // mainred empty.
  writeFile(dir / "rerun-ran", "1\n");
  ProcessResult r = world.run({"ask", "red", dir.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "do halve\nfirst 12\nsecond 13\n");
  // The repeated 12 stays twice in ids, in file order, but is a single key in touched.
  EXPECT_EQ(sentState(brain, "red", "/api/veskpod/train/round"), json::parse(R"({
    "ids":["12","13","12","../ids"],"fails":["t1 failed"],"base":[],"cut":false,
    "touched":{"12":["a.ts"],"13":[],"../ids":[]},
    "rerun":{"files":[],"ran":true,"mainred":[]}})"));
}

TEST(AskRed, AnUnreadableRoundFolderAsksNothing) {
  TestBrain brain;
  brain.reply(signedAnswer({{"do", "regate_full"}}));
  HelperWorld world(brain);
  const fs::path dir = fs::path(world.dir.path()) / "round";
  // Reading a folder as a file fails, and that has to end the command before the post, not count
  // as an empty list.
  fs::create_directories(dir / "named");  // a folder where a file goes
  ProcessResult r = world.run({"ask", "red", dir.string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(brain.requests().empty());
}

TEST(AskDeployAuto, SendsTheInputValueAndPrintsTheDecision) {
  TestBrain brain;
  brain.reply(signedAnswer({{"do", "wait"}, {"until", 120}}));
  HelperWorld world(brain);
  // White space around the JSON value is accepted, and the state sent is the parsed value itself.
  ProcessResult r = world.run({"ask", "deploy-auto"}, " {}\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "do wait\nuntil 120\n");
  // The step is called "auto", not by the command word, and goes to the plan path, not to the
  // round path used by pick and red.
  EXPECT_EQ(sentState(brain, "auto", "/api/veskpod/deploy/plan"), json::object());
}

TEST(AskDeployAuto, InputThatIsNoJSONAsksNothing) {
  TestBrain brain;
  brain.reply(signedAnswer({{"do", "none"}}));
  HelperWorld world(brain);
  // Trailing text, no text and a leading byte-order mark all count as no JSON. Input is stricter
  // here than a reply of the brain, where a byte-order mark in front is accepted.
  for (std::string input : {"{} x", "", "\xEF\xBB\xBF{}"}) {
    ProcessResult r = world.run({"ask", "deploy-auto"}, input);
    EXPECT_EQ(r.code, 2) << input;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(brain.requests().empty());
}

// The reply is the brain's whole reply, not just an answer, so a case can set its status, plain
// text or signing key.
struct noDecisionCase {
  const char* name;
  std::vector<std::string> args;
  json reply;
  bool marked = false;  // the answer mark already names the test key
};

class AskNoDecision : public ::testing::TestWithParam<noDecisionCase> {};

TEST_P(AskNoDecision, Exits2Silently) {
  const noDecisionCase& c = GetParam();
  TestBrain brain;
  brain.reply(c.reply);
  HelperWorld world(brain);
  if (c.marked) world.dir.write("here/.answers-signed", testKeyID() + "\n");
  std::vector<std::string> args = c.args;
  // The temporary folder is known only once the world exists, so the table holds a placeholder.
  // The size check comes first because pick and deploy-auto have just two words.
  if (args.size() > 2 && args[2] == "<round>") args[2] = world.dir.file("round");
  // deploy-auto needs valid JSON to get as far as posting. With empty input it would also exit
  // with 2, but without the request expected below.
  ProcessResult r = world.run(args, args[1] == "deploy-auto" ? "{}" : "");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // One request proves that the exit code comes from the reply and not from an earlier stop.
  EXPECT_EQ(brain.requests().size(), 1u);
}

// A decision that suits one form is refused by another: wait works for deploy-auto but not for
// pick, halve for red but not for deploy-auto, and idle for pick but not for red.
INSTANTIATE_TEST_SUITE_P(
    Cases, AskNoDecision,
    ::testing::Values(
        noDecisionCase{
            "PickGetsAWait", {"ask", "pick"}, signedAnswer({{"do", "wait"}, {"until", 1}})},
        noDecisionCase{
            "PickGetsBadIDs", {"ask", "pick"}, signedAnswer({{"do", "fast"}, {"ids", {"x"}}})},
        noDecisionCase{"RedGetsAPick", {"ask", "red", "<round>"}, signedAnswer({{"do", "idle"}})},
        noDecisionCase{"AutoGetsAHalve", {"ask", "deploy-auto"}, signedAnswer({{"do", "halve"}})},
        noDecisionCase{"NullAnswer", {"ask", "pick"}, signedAnswer(nullptr)},
        noDecisionCase{"Status500",
                       {"ask", "pick"},
                       {{"status", 500}, {"json", {{"answer", {{"do", "idle"}}}}}}},
        noDecisionCase{"BadlySigned",
                       {"ask", "deploy-auto"},
                       {{"json", {{"answer", {{"do", "none"}}}}}, {"sign", {{"key", "other"}}}},
                       true},
        noDecisionCase{"NotJSON", {"ask", "red", "<round>"}, {{"text", "do regate_full"}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AskWithoutToken, EveryFormExits2WithoutAPost) {
  TestBrain brain;
  brain.reply(signedAnswer({{"do", "idle"}}));
  HelperWorld world(brain, {{"token", ""}});
  // The first element spells out its type so that the loop can deduce the list's type; the bare
  // braces after it follow suit.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"ask", "pick"},
                                               {"ask", "red", world.dir.file("round")},
                                               {"ask", "deploy-auto"}}) {
    // The input is valid JSON, so deploy-auto stops for want of a token and not because of its
    // input.
    ProcessResult r = world.run(args, "{}");
    EXPECT_EQ(r.code, 2) << args[1];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(brain.requests().empty());
}

}  // namespace
}  // namespace trainhelper::testing
