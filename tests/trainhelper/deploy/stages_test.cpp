// "deploy stages": which stage list to use, from the kept stage file or the
// defaults, through the built program.
#include <gtest/gtest.h>

#include <optional>

#include "helper_run.h"

namespace trainhelper::testing {
namespace {

// Checks which stage list "deploy stages" prints, by running the built program on a folder with or
// without a deploy-stages file. The output has two lines: "src brain" with the kept list, or "src
// plain" with the target's default when the file is absent, unfit or turned off. A table covers
// the content of the file and the switch, and each of its cases gets a folder of its own. Two
// further tests cover a file that can't be read and an empty folder name.
constexpr const char* kVercelDefault =
    "stages fetch prepare natives settings build ship ready finish\n";
// Expected for the targets other than vercel, including names outside the known set and "VERCEL"
// in capitals.
constexpr const char* kOtherDefault = "stages fetch prepare build deploy ready finish\n";
// A line of the file, not of the output, so it starts with the target's name. Its order differs
// from the vercel default, so the printed list itself shows which one was used.
constexpr const char* kVercelSwapped =
    "vercel fetch prepare settings natives build ship ready finish\n";

// The two optional fields keep "absent" apart from "empty": without a value, no file is written or
// no variable is set.
struct stagesCase {
  const char* name;
  std::string target;
  std::optional<std::string> kept;   // content of deploy-stages; nothing: no file
  std::optional<std::string> brain;  // VESK_DEPLOY_BRAIN
  std::string out;
};

TEST(DeployStages, ChoosesTheKeptListOnlyWhenItFitsTheGraph) {
  // Lines end at line feeds alone, and only spaces and tabs separate words. So "finish\r\n" yields
  // the word "finish\r", and " \r\n" yields a ninth word "\r"; both lists fail and the default is
  // used. Of several lines for the target the last one counts: a good line followed by "vercel
  // fetch prepare" gives the default, with no return to the good one. A line with just the name is
  // passed over. For netlify the kept and default lists are equal, so the src line alone tells
  // them apart.
  const std::vector<stagesCase> cases = {
      {"empty target, no file", "", std::nullopt, std::nullopt,
       std::string("src plain\n") + kVercelDefault},
      {"empty target reads the vercel line", "", kVercelSwapped, std::nullopt,
       "src brain\nstages fetch prepare settings natives build ship ready finish\n"},
      {"vercel with natives and settings swapped", "vercel", kVercelSwapped, std::nullopt,
       "src brain\nstages fetch prepare settings natives build ship ready finish\n"},
      {"brain turned off", "netlify", "netlify fetch prepare build deploy ready finish\n", "0",
       std::string("src plain\n") + kOtherDefault},
      {"brain switch other than 0 reads the file", "vercel", kVercelSwapped, "00",
       "src brain\nstages fetch prepare settings natives build ship ready finish\n"},
      {"netlify kept line in its only order", "netlify",
       "vercel fetch\nnetlify fetch prepare build deploy ready finish\n", std::nullopt,
       std::string("src brain\n") + kOtherDefault},
      {"target outside the set", "github", "github fetch prepare build deploy ready finish\n",
       std::nullopt, std::string("src plain\n") + kOtherDefault},
      {"target in other letter case", "VERCEL", kVercelSwapped, std::nullopt,
       std::string("src plain\n") + kOtherDefault},
      {"natives before prepare", "vercel",
       "vercel fetch natives prepare settings build ship ready finish\n", std::nullopt,
       std::string("src plain\n") + kVercelDefault},
      {"carriage returns before line feeds", "vercel",
       "vercel fetch prepare settings natives build ship ready finish\r\n", std::nullopt,
       std::string("src plain\n") + kVercelDefault},
      {"carriage return as a word of its own", "vercel",
       "vercel fetch prepare settings natives build ship ready finish \r\n", std::nullopt,
       std::string("src plain\n") + kVercelDefault},
      {"tabs and runs of spaces separate words", "vercel",
       "\t vercel  fetch\tprepare settings   natives build ship ready finish\t\n", std::nullopt,
       "src brain\nstages fetch prepare settings natives build ship ready finish\n"},
      {"last line without a line feed", "vercel",
       "netlify fetch\nvercel fetch prepare settings natives build ship ready finish", std::nullopt,
       "src brain\nstages fetch prepare settings natives build ship ready finish\n"},
      {"the last of several lines wins, even a bad one", "vercel",
       std::string(kVercelSwapped) + "vercel fetch prepare\n", std::nullopt,
       std::string("src plain\n") + kVercelDefault},
      {"a good line after a bad one", "vercel", std::string("vercel a b\n") + kVercelSwapped,
       std::nullopt, "src brain\nstages fetch prepare settings natives build ship ready finish\n"},
      {"a line of the name alone is no candidate", "vercel",
       std::string(kVercelSwapped) + "vercel\n\n", std::nullopt,
       "src brain\nstages fetch prepare settings natives build ship ready finish\n"},
      {"a stage twice", "fly", "fly fetch prepare build build ready finish\n", std::nullopt,
       std::string("src plain\n") + kOtherDefault},
      {"a stage too many", "fly", "fly fetch prepare build deploy ready finish finish\n",
       std::nullopt, std::string("src plain\n") + kOtherDefault},
      {"a vercel list for another target", "eas",
       "eas fetch prepare natives settings build ship ready finish\n", std::nullopt,
       std::string("src plain\n") + kOtherDefault},
  };
  for (const stagesCase& c : cases) {
    // A new folder for each case, so a case without a file can't find the one before it.
    TempDir dir;
    if (c.kept) dir.write("deploy-stages", *c.kept);
    std::map<std::string, std::string> env;
    if (c.brain) env["VESK_DEPLOY_BRAIN"] = *c.brain;
    ProcessResult r = runDeploy({"stages", c.target, dir.path(), "ignored"}, env);
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    // Falling back to the default is no error: the code stays 0 and nothing is reported, even for
    // a malformed line.
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(DeployStages, UnreadableStageFileFallsBackToTheDefault) {
  TempDir dir;
  dir.write("deploy-stages/inside", "x");  // a folder where the file belongs
  ProcessResult folder = runDeploy({"stages", "vercel", dir.path()});
  EXPECT_EQ(folder.out, std::string("src plain\n") + kVercelDefault);
  // Here the folder itself doesn't exist, which counts the same as a folder without the file.
  ProcessResult missing = runDeploy({"stages", "render", dir.file("no/such/folder")});
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.out, std::string("src plain\n") + kOtherDefault);
  // Needs a second folder, because the name deploy-stages is already taken by a folder in the
  // first.
  TempDir sock;
  makeSocketFile(sock.file("deploy-stages"));  // exists, can't be opened
  EXPECT_EQ(runDeploy({"stages", "vercel", sock.path()}).out,
            std::string("src plain\n") + kVercelDefault);
}

TEST(DeployStages, AnEmptyFolderIsTheWorkingFolder) {
  TempDir dir;
  dir.write("deploy-stages", kVercelSwapped);
  // The last argument is the folder the program is started in. Finding the swapped list shows that
  // "" led to the file there, whereas stages-refresh refuses an empty folder name.
  ProcessResult r = runDeploy({"stages", "vercel", ""}, {}, dir.path());
  EXPECT_EQ(r.out, "src brain\nstages fetch prepare settings natives build ship ready finish\n");
}

}  // namespace
}  // namespace trainhelper::testing
