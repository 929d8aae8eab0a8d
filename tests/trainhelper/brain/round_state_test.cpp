/*
 * Checks the two states that go into a brain request: pickState() builds one from the queue text
 * and two optional number texts, redState() one from the files of a round folder. Most results are
 * compared as Stringify text, so the order of the members counts as well as their values. The
 * folder tests keep apart an entry that is absent, which has a default, and one that exists but
 * can't be read, which is an error. The last test covers the check for names that must not lead
 * out of a folder.
 */
#include "brain/round_state.h"

#include <gtest/gtest.h>

#include <cmath>

#include "helper_process.h"
#include "jsjson/writer.h"

namespace trainhelper::brain {
namespace {

using testing::fillFolder;
using testing::makeSocketFile;
using testing::TempDir;
using testing::writeFile;

// A null pointer means the number was not given, passed on as a false flag; an empty string is
// given but empty. The fixed time keeps the expected text constant.
std::string pickText(std::string_view queue, const char* batch = nullptr,
                     const char* gather = nullptr) {
  return jsjson::Stringify(pickState(queue, batch ? batch : "", batch != nullptr,
                                     gather ? gather : "", gather != nullptr, 1700000000));
}

// The first word of a line is the ID and the next two are the flags, true only when exactly "1",
// so "true", "01" and "1.0" are false. Lines whose first word is no ID are dropped, such as the
// one of 82 characters where 81 is the limit. Repeated IDs stay, and words after the third are
// ignored.
TEST(PickState, ReadsQueueLinesAsIDAndTwoFlags) {
  struct row {
    std::string queue, queued;
  };
  // Tabs, form feeds, vertical tabs, carriage returns and no-break spaces all count as white
  // space. In the last row the literal is split because "\xA0" followed directly by "5" would be
  // read as one longer hex escape.
  const row rows[] = {
      {"", "[]"},
      {"12 1 0\n \t12  1\t1 \n12\n",
       R"([{"id":"12","fast":true,"after":false},{"id":"12","fast":true,"after":true},)"
       R"({"id":"12","fast":false,"after":false}])"},
      {"abc 1 1\n-5 1\n# note\n1" + std::string(81, 'a') + "\n\n   \n", "[]"},
      {"7 true 1\n8 01\n9 1.0 1 x y\n",
       R"([{"id":"7","fast":false,"after":true},{"id":"8","fast":false,"after":false},)"
       R"({"id":"9","fast":false,"after":true}])"},
      {"12 1 0\r\n13 0 1\r\n",
       R"([{"id":"12","fast":true,"after":false},{"id":"13","fast":false,"after":true}])"},
      {"\xC2\xA0"
       "5\f1\v",
       R"([{"id":"5","fast":true,"after":false}])"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(pickText(r.queue),
              R"({"queued":)" + r.queued + R"(,"maxBatch":8,"gather":180,"now":1700000000})")
        << ::testing::PrintToString(r.queue);
  }
}

// The texts are read as JavaScript's Number() would: "0x10" is 16, " 30 " is 30, a blank is 0 and
// "abc" is NaN. maxBatch falls back to 8 for zero and NaN but keeps -3. gather keeps zero and
// negatives and falls back to 180 only when the number isn't finite.
TEST(PickState, FallsBackToEightAndOneEightyForBadNumbers) {
  struct row {
    const char* batch;
    const char* gather;
    std::string want;  // "maxBatch" and "gather" members
  };
  const row rows[] = {
      {nullptr, nullptr, R"("maxBatch":8,"gather":180)"},
      {"0", "0", R"("maxBatch":8,"gather":0)"},
      {"abc", "1e3", R"("maxBatch":8,"gather":1000)"},
      {"", "Infinity", R"("maxBatch":8,"gather":180)"},
      {" ", "abc", R"("maxBatch":8,"gather":180)"},
      {"-3", "-2.5", R"("maxBatch":-3,"gather":-2.5)"},
      {"0x10", " 30 ", R"("maxBatch":16,"gather":30)"},
      {"-0", "-Infinity", R"("maxBatch":8,"gather":180)"},
  };
  for (const row& r : rows) {
    const std::string text = pickText("", r.batch, r.gather);
    EXPECT_NE(text.find(r.want), std::string::npos)
        << (r.batch ? r.batch : "-") << " " << (r.gather ? r.gather : "-") << ": " << text;
  }
}

TEST(PickState, InfiniteMaxBatchPassesUnchanged) {
  // JSON has no infinity: the writer's null stands for it on the wire.
  jsjson::V* state = pickState("", "Infinity", true, "", false, 0);
  EXPECT_TRUE(std::isinf(jsjson::Get(state, "maxBatch")->n));
}

// The first of each pair is a path below the round folder, so "touched/12" lies in a subfolder.
struct redCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // "<dir>" makes a folder
  std::string want;
};

class RedState : public ::testing::TestWithParam<redCase> {};

TEST_P(RedState, ReadsTheRoundFolder) {
  TempDir work;
  fillFolder(work / "round", GetParam().files);
  auto state = redState((work / "round").string());
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(jsjson::Stringify(*state), GetParam().want);
}

// These five members are there even for an empty folder; named, rerunOff and rerun appear only
// when their files exist.
constexpr const char* kEmpty = R"({"ids":[],"fails":[],"base":[],"cut":false,"touched":{}})";

// Blank lines and carriage returns go, and a repeated ID stays in ids but has one member in
// touched. cut needs a line that is exactly 1: "\n1\n" is true, " 1\n" is false. For rerun-off,
// existing is enough, even as a folder. rerun depends on rerun-ran existing, and its content sets
// "ran". The ID "../fails" stays in ids but gets an empty touched list, where opening that path
// would have given "secret".
INSTANTIATE_TEST_SUITE_P(
    Cases, RedState,
    ::testing::Values(
        redCase{"EmptyFolder", {}, kEmpty},
        redCase{"AllEntries",
                {{"ids", "12\r\n13\n\n12\n"},
                 {"touched/12", "a.ts\r\nb.ts\n"},
                 {"fails", "t1 failed\n"},
                 {"base", "t0\n"},
                 {"cut", "\n1\n"},
                 {"named", "x\n"},
                 {"rerun-off", ""},
                 {"rerun-ran", "1\n"},
                 {"rerun-files", "a.test\n"},
                 {"rerun-mainred", "m\n"}},
                R"({"ids":["12","13","12"],"fails":["t1 failed"],"base":["t0"],"cut":true,)"
                R"("touched":{"12":["a.ts","b.ts"],"13":[]},"named":["x"],"rerunOff":true,)"
                R"("rerun":{"files":["a.test"],"ran":true,"mainred":["m"]}})"},
        redCase{"CutNeedsExactlyOne",
                {{"cut", " 1\n"}},
                R"({"ids":[],"fails":[],"base":[],"cut":false,"touched":{}})"},
        redCase{"CutYesIsFalse", {{"cut", "yes"}}, kEmpty},
        redCase{"RerunFilesWithoutRanIgnored", {{"rerun-files", "a\n"}}, kEmpty},
        redCase{"RerunRanAlone",
                {{"rerun-ran", "0\n"}},
                R"({"ids":[],"fails":[],"base":[],"cut":false,"touched":{},)"
                R"("rerun":{"files":[],"ran":false,"mainred":[]}})"},
        redCase{"FoldersCountAsExisting",
                {{"rerun-off", "<dir>"}},
                R"({"ids":[],"fails":[],"base":[],"cut":false,"touched":{},"rerunOff":true})"},
        redCase{
            "IDsOutsideTouchedReadNoFile",
            {{"ids", "..\n.\n../fails\n1/x\n"}, {"fails", "secret\n"}, {"touched/1/x", "deep\n"}},
            R"({"ids":["..",".","../fails","1/x"],"fails":["secret"],"base":[],"cut":false,)"
            R"("touched":{"..":[],".":[],"../fails":[],"1/x":[]}})"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RedStateErrors, AnEntryThatCannotBeReadIsTheError) {
  for (const char* entry : {"ids", "fails", "base", "cut", "named", "rerun-files"}) {
    TempDir work;
    const auto dir = work / "round";
    // Without rerun-ran the rerun files are never looked at, and a folder in the place of
    // rerun-files would go unnoticed.
    writeFile(dir / "rerun-ran", "1\n");
    std::filesystem::create_directories(dir / entry);
    EXPECT_FALSE(redState(dir.string()).has_value()) << entry;
  }
  for (const char* entry : {"ids", "named", "rerun-mainred"}) {
    TempDir work;
    const auto dir = work / "round";
    writeFile(dir / "rerun-ran", "1\n");
    // A socket exists but can't be opened as a file, so this is a failure at opening.
    makeSocketFile(dir / entry);
    EXPECT_FALSE(redState(dir.string()).has_value()) << entry << " as a socket";
  }
  TempDir work;
  // touched/7 is only read because ids names 7.
  writeFile(work / "round" / "ids", "7\n");
  std::filesystem::create_directories(work / "round" / "touched" / "7");
  EXPECT_FALSE(redState((work / "round").string()).has_value()) << "touched/7";
}

// Only the exact names "." and ".." are special: "..." and ".x" are ordinary file names. Empty
// names and those with a slash or a NUL byte are refused.
TEST(PlainFileName, RefusesPathsOutOfTheFolder) {
  EXPECT_TRUE(isPlainFileName("12"));
  EXPECT_TRUE(isPlainFileName("..."));
  EXPECT_TRUE(isPlainFileName(".x"));
  // The length of 4 keeps the NUL inside the last name. Used as a C string it would end there and
  // mean "..".
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", ".", "..", "a/b", "/etc", std::string_view("..\0x", 4)}) {
    EXPECT_FALSE(isPlainFileName(bad)) << bad;
  }
}

}  // namespace
}  // namespace trainhelper::brain
