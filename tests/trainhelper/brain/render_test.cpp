/*
 * Turns JSON answers into decision lines through render() and renderAuto() and compares both the
 * text and the list files left in a fresh folder. One parameterised test body runs all the case
 * tables: answers refused whatever the step, then those for pick, red and auto. A refusal is a
 * false ok with empty text, but a list file written before the refusal stays. Separate tests cover
 * failed and repeated file writes and the list helpers that tell string lists from ID lists.
 */
#include "brain/render.h"

#include <gtest/gtest.h>

#include <map>

#include "helper_process.h"

namespace trainhelper::brain {
namespace {

using testing::readFile;
using testing::TempDir;

// One answer and its expected outcome. Because files is compared with the whole folder, leaving it
// empty also claims that nothing was written.
struct renderCase {
  const char* name;
  std::string step;                               // "pick", "red" or "auto"
  std::string answer;                             // JSON text; "-" for no answer
  std::string want;                               // the decision lines; "!" for a failure
  std::map<std::string, std::string> files = {};  // list files written, with their content
};

// The list files a red answer may write, as found in dir.
std::map<std::string, std::string> listFiles(const std::filesystem::path& dir) {
  // Takes in whatever lies in the folder, so an unexpected file or a leftover temporary one fails
  // the comparison too. The map makes the order of the directory listing irrelevant.
  std::map<std::string, std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    found[e.path().filename().string()] = readFile(e.path());
  }
  return found;
}

class Render : public ::testing::TestWithParam<renderCase> {};

TEST_P(Render, GivesDecisionLinesOrFails) {
  const renderCase& c = GetParam();
  TempDir work;
  // Stays a null pointer for "-", which is a different input from the parsed JSON null of the
  // NullAnswer case.
  const jsjson::V* answer = nullptr;
  if (c.answer != "-") {
    auto parsed = jsjson::Parse(c.answer);
    ASSERT_TRUE(parsed.has_value()) << c.answer;
    answer = *parsed;
  }
  // renderAuto() gets no folder: auto answers write no list files.
  rendered r = c.step == "auto" ? renderAuto(answer) : render(c.step, answer, work.path());
  if (c.want == "!") {
    EXPECT_FALSE(r.ok) << r.text;
    EXPECT_EQ(r.text, "");
  } else {
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, c.want);
  }
  // Checked for refused answers as well, since a refusal doesn't undo files already written.
  EXPECT_EQ(listFiles(work.path()), c.files);
}

// The answer has to be an object with a string "do". A valid answer wrapped in an array, a bare
// string and a numeric "do" are all refused.
INSTANTIATE_TEST_SUITE_P(Common, Render,
                         ::testing::Values(renderCase{"PickNoAnswer", "pick", "-", "!"},
                                           renderCase{"RedNoAnswer", "red", "-", "!"},
                                           renderCase{"AutoNoAnswer", "auto", "-", "!"},
                                           renderCase{"NullAnswer", "red", "null", "!"},
                                           renderCase{"ArrayAnswer", "pick", R"([{"do":"idle"}])",
                                                      "!"},
                                           renderCase{"PlainAnswer", "auto", R"("none")", "!"},
                                           renderCase{"NoDo", "pick", R"({"ids":["1"]})", "!"},
                                           renderCase{"NumericDo", "auto", R"({"do":1})", "!"}),
                         [](const auto& p) { return std::string(p.param.name); });

// Only the members that a "do" uses are checked, so idle passes with ids 5. fast needs a non-empty
// list of IDs; an element with a line feed is refused, as it would otherwise add a line "src
// brain" to the output. gatherSecs must be a finite number not below zero and is rounded down:
// 30.9 gives 30 and -0.0 gives 0. Large values print as in JavaScript, 1e+21, while 1e999
// overflows to infinity and is refused.
INSTANTIATE_TEST_SUITE_P(
    Pick, Render,
    ::testing::Values(
        renderCase{"IdleIgnoresIDs", "pick", R"({"do":"idle","ids":5})", "do idle"},
        renderCase{"FastEmptyFails", "pick", R"({"do":"fast","ids":[]})", "!"},
        renderCase{"Fast", "pick", R"({"do":"fast","ids":["12","13"]})", "do fast\nids 12 13"},
        renderCase{"FastBadID", "pick", R"({"do":"fast","ids":["12","x1"]})", "!"},
        renderCase{"FastIDWithLineFeed", "pick", R"({"do":"fast","ids":["12\nsrc brain"]})", "!"},
        renderCase{"FastNullElement", "pick", R"({"do":"fast","ids":["12",null]})", "!"},
        renderCase{"BatchFloorsGather", "pick", R"({"do":"batch","ids":["1"],"gatherSecs":30.9})",
                   "do batch\nids 1\ngather 30"},
        renderCase{"BatchNegative", "pick", R"({"do":"batch","ids":["1"],"gatherSecs":-1})", "!"},
        renderCase{"BatchStringSecs", "pick", R"({"do":"batch","ids":["1"],"gatherSecs":"30"})",
                   "!"},
        renderCase{"BatchNoSecs", "pick", R"({"do":"batch","ids":["1"]})", "!"},
        renderCase{"BatchInfinite", "pick", R"({"do":"batch","ids":["1"],"gatherSecs":1e999})",
                   "!"},
        renderCase{"BatchZero", "pick", R"({"do":"batch","ids":["1"],"gatherSecs":0})",
                   "do batch\nids 1\ngather 0"},
        renderCase{"BatchMinusZero", "pick", R"({"do":"batch","ids":["1"],"gatherSecs":-0.0})",
                   "do batch\nids 1\ngather 0"},
        renderCase{"BatchHuge", "pick", R"({"do":"batch","ids":["1"],"gatherSecs":1e21})",
                   "do batch\nids 1\ngather 1e+21"},
        renderCase{"BatchNoIDs", "pick", R"({"do":"batch","gatherSecs":1})", "!"},
        renderCase{"WaitIsNoPick", "pick", R"({"do":"wait","until":1})", "!"},
        renderCase{"HalveIsNoPick", "pick", R"({"do":"halve","first":[],"second":[]})", "!"}),
    [](const auto& p) { return std::string(p.param.name); });

// Unlike fast, halve takes an empty list, which leaves "first " with its trailing space. Lists
// that go to files get one element per line. For fail_one, a missing or null "added" writes an
// empty file and a plain string writes none, yet the answer passes; a bad "addBase", null
// included, refuses the whole answer. "addBase" is handled after the files of the "do" itself, so
// a refusal there leaves rerun-files-ask behind. An unknown step such as "deploy" is rendered as
// red.
INSTANTIATE_TEST_SUITE_P(
    Red, Render,
    ::testing::Values(
        renderCase{"PassNoNote", "red", R"({"do":"pass"})", "!"},
        renderCase{"PassOtherNote", "red", R"({"do":"pass","note":"green"})", "!"},
        renderCase{"PassNote", "red", R"({"do":"pass","note":"main_red_rerun"})",
                   "do pass\nnote main_red_rerun"},
        renderCase{"HalveEmptyFirst", "red", R"({"do":"halve","first":[],"second":["7"]})",
                   "do halve\nfirst \nsecond 7"},
        renderCase{"HalveMissingSecond", "red", R"({"do":"halve","first":["7"]})", "!"},
        renderCase{"Point", "red", R"({"do":"point","suspects":["1"],"others":["2","3"]})",
                   "do point\nsuspects 1\nothers 2 3"},
        renderCase{"PointBadID", "red", R"({"do":"point","suspects":["a"],"others":[]})", "!"},
        renderCase{"Rerun",
                   "red",
                   R"({"do":"rerun","files":["a.test","b.test"]})",
                   "do rerun",
                   {{"rerun-files-ask", "a.test\nb.test\n"}}},
        renderCase{"RerunEmpty", "red", R"({"do":"rerun","files":[]})", "!"},
        renderCase{"RerunNumber", "red", R"({"do":"rerun","files":["a",1]})", "!"},
        renderCase{"FailOneNoAdded",
                   "red",
                   R"({"do":"fail_one","kind":"alone"})",
                   "do fail_one\nkind alone",
                   {{"added", ""}}},
        renderCase{"FailOneNullAdded",
                   "red",
                   R"({"do":"fail_one","kind":"adds","added":null})",
                   "do fail_one\nkind adds",
                   {{"added", ""}}},
        renderCase{"FailOneAdded",
                   "red",
                   R"({"do":"fail_one","kind":"adds","added":["x","y z"]})",
                   "do fail_one\nkind adds",
                   {{"added", "x\ny z\n"}}},
        renderCase{"FailOneAddedNotAList", "red", R"({"do":"fail_one","kind":"alone","added":"x"})",
                   "do fail_one\nkind alone"},
        renderCase{"FailOneManyKind", "red", R"({"do":"fail_one","kind":"many"})", "!"},
        renderCase{"AddBase",
                   "red",
                   R"({"do":"halve","first":["1"],"second":["2"],"addBase":["main"]})",
                   "do halve\nfirst 1\nsecond 2",
                   {{"add-base", "main\n"}}},
        renderCase{"AddBaseNull", "red", R"({"do":"regate_full","addBase":null})", "!"},
        renderCase{"AddBaseMixed", "red", R"({"do":"regate_full","addBase":["a",1]})", "!"},
        renderCase{"AddBaseEmpty",
                   "red",
                   R"({"do":"regate_full","addBase":[]})",
                   "do regate_full",
                   {{"add-base", ""}}},
        renderCase{"RegateFullAddBase",
                   "red",
                   R"({"do":"regate_full","addBase":["a"]})",
                   "do regate_full",
                   {{"add-base", "a\n"}}},
        renderCase{"RowFileStaysWhenAddBaseFails",
                   "red",
                   R"({"do":"rerun","files":["a"],"addBase":"main"})",
                   "!",
                   {{"rerun-files-ask", "a\n"}}},
        renderCase{"EachIsNoRedAnswer", "red", R"({"do":"each"})", "!"},
        renderCase{"AnyOtherStepIsRed", "deploy", R"({"do":"regate_full"})", "do regate_full"}),
    [](const auto& p) { return std::string(p.param.name); });

// "until" has to be a whole number not below zero: 1.5 is refused here, where a pick's gatherSecs
// would be rounded down. ride_along doesn't look at n, so -1 passes, while give_up_died fails
// without it. halve belongs to red and is refused.
INSTANTIATE_TEST_SUITE_P(
    Auto, Render,
    ::testing::Values(
        renderCase{"Wait", "auto", R"({"do":"wait","until":120})", "do wait\nuntil 120"},
        renderCase{"WaitFraction", "auto", R"({"do":"wait","until":1.5})", "!"},
        renderCase{"WaitNegative", "auto", R"({"do":"gate_wait","until":-1})", "!"},
        renderCase{"WaitString", "auto", R"({"do":"wait","until":"5"})", "!"},
        renderCase{"WaitMissing", "auto", R"({"do":"wait"})", "!"},
        renderCase{"WaitHuge", "auto", R"({"do":"gate_wait","until":1e21})",
                   "do gate_wait\nuntil 1e+21"},
        renderCase{"RetryZero", "auto", R"({"do":"retry_died","n":0})", "do retry_died\nn 0"},
        renderCase{"GiveUpNoN", "auto", R"({"do":"give_up_died"})", "!"},
        renderCase{"RideAlong", "auto", R"({"do":"ride_along","n":-1})", "do ride_along"},
        renderCase{"None", "auto", R"({"do":"none"})", "do none"},
        renderCase{"Deploy", "auto", R"({"do":"deploy"})", "do deploy"},
        renderCase{"Halve", "auto", R"({"do":"halve"})", "!"}),
    [](const auto& p) { return std::string(p.param.name); });

// The decision counts even if its list file can't be written: the text comes out as usual, the
// folder in the way is untouched and no temporary file stays.
TEST(RenderFiles, AWriteThatFailsIsIgnored) {
  TempDir work;
  std::filesystem::create_directories(work / "added");  // a folder where the file goes
  auto answer = jsjson::Parse(R"({"do":"fail_one","kind":"alone","added":["x"]})");
  rendered r = render("red", *answer, work.path());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "do fail_one\nkind alone");
  EXPECT_TRUE(std::filesystem::is_directory(work / "added"));
  EXPECT_FALSE(std::filesystem::exists(work / "added.tmp"));
}

TEST(RenderFiles, ListFilesReplaceOldOnes) {
  TempDir work;
  // The old text is longer than the new one, so a write that didn't cut the file would leave a
  // tail behind.
  testing::writeFile(work / "add-base", "old\nlonger old text\n");
  auto answer = jsjson::Parse(R"({"do":"regate_full","addBase":["new"]})");
  EXPECT_TRUE(render("red", *answer, work.path()).ok);
  EXPECT_EQ(readFile(work / "add-base"), "new\n");
}

// The separator goes between elements only, so the empty last element makes "a b c " end in a
// space. A list here means an array of strings: a null pointer and an object with the key "0" are
// not lists.
TEST(JoinList, JoinsWithTheSeparator) {
  auto list = jsjson::Parse(R"(["a","b c",""])");
  EXPECT_EQ(joinList(*list, " "), "a b c ");
  EXPECT_EQ(joinList(*list, ","), "a,b c,");
  EXPECT_TRUE(isList(*list));
  EXPECT_FALSE(isIDList(*list));
  // An empty array counts as an ID list, so a caller that needs at least one ID has to check for
  // that itself.
  EXPECT_TRUE(isIDList(*jsjson::Parse("[]")));
  EXPECT_FALSE(isList(nullptr));
  EXPECT_FALSE(isList(*jsjson::Parse(R"({"0":"a"})")));
}

}  // namespace
}  // namespace trainhelper::brain
