// The deploy command's sub-word dispatch, through the built program.
#include <gtest/gtest.h>

#include "helper_run.h"

namespace trainhelper::testing {
namespace {

TEST(DeployMain, NoSubWordGivesUsageCodeWithoutOutput) {
  ProcessResult r = runDeploy({});
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// Sub-words are matched exactly, so another case, a missing letter or a trailing space makes them
// unknown. An empty word counts as unknown too and prints the usage, whereas no word at all prints
// nothing.
TEST(DeployMain, UnknownOrMiscasedSubWordPrintsTheDeployUsage) {
  for (const char* word : {"Stages", "stage", "", "upload ", "refresh"}) {
    ProcessResult r = runDeploy({word, "vercel", "/tmp"});
    EXPECT_EQ(r.code, 64) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(
        r.err,
        "usage: vesk-train-helper deploy stages|stages-refresh|ready|reuse|upload \xE2\x80\xA6\n")
        << word;
  }
}

// A known sub-word with too few arguments gives only the code 64, without the usage text. The
// ready row has three arguments where four are needed, and the reuse row four where five are.
TEST(DeployMain, EachSubCommandRefusesTooFewArgumentsSilently) {
  const std::vector<std::vector<std::string>> cases = {
      {"stages", "vercel"},
      {"stages-refresh", "vercel"},
      {"ready", "vercel", "Ready", "1"},
      {"reuse", "/tmp", "c", "n", "l"},
      {"upload", "1", "1", "/dev/null"},
  };
  for (const auto& args : cases) {
    ProcessResult r = runDeploy(args);
    EXPECT_EQ(r.code, 64) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

}  // namespace
}  // namespace trainhelper::testing
