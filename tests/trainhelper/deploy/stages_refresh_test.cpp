// "deploy stages-refresh": the brain's list for a target, checked and kept,
// against the test brain, through the built program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "test_brain.h"

namespace trainhelper::testing {
namespace {

// Runs the built helper's "deploy stages-refresh" against a test brain and checks the exit code,
// the request sent and what the stage file holds afterwards. A test first gives the brain its
// reply, then runs the program through a world that belongs to that brain, and then reads the
// folder back. The tests share no state, since brain, world and folder are new for each one. The
// last test starts the program without waiting for it, so that it can be killed in the middle of a
// run.
json stagesAnswer(const std::vector<std::string>& stages) {
  return signedAnswer({{"stages", stages}});
}

// Has settings before natives, the reverse of the plain order, so a file or output with this list
// can't come from the defaults.
const std::vector<std::string> kSwapped = {"fetch", "prepare", "settings", "natives",
                                           "build", "ship",    "ready",    "finish"};
// Fits netlify and render but not vercel, which has natives and settings and uses ship where this
// list has deploy.
const std::vector<std::string> kOther = {"fetch", "prepare", "build", "deploy", "ready", "finish"};

// The order of the members matters: world is built from brain and folder from world.dir, and C++
// initializes members in the order they are declared.
class StagesRefresh : public ::testing::Test {
 protected:
  TestBrain brain;
  HelperWorld world{brain};
  // This only names a path and makes nothing. A later test relies on that when it checks that a
  // refused run left no "deploy" folder.
  std::string folder = world.dir.file("deploy");
};

TEST_F(StagesRefresh, KeepsTheBrainsListAndStagesThenServesIt) {
  brain.reply(stagesAnswer(kSwapped));
  // The empty target stands for vercel: both the host in the request and the first word of the
  // kept line below show it. The argument after the folder has no effect.
  ProcessResult r = world.run({"deploy", "stages-refresh", "", folder, "ignored"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto seen = brain.requests();
  // ASSERT ends the test here on a wrong count, because seen[0] would be out of range with no
  // request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/veskpod/deploy/plan");
  json sent = json::parse(seen[0].body);
  EXPECT_EQ(sent.at("step"), "stages");
  EXPECT_EQ(sent.at("state"), json({{"host", "vercel"}}));
  EXPECT_EQ(world.dir.read("deploy/deploy-stages"),
            "vercel fetch prepare settings natives build ship ready finish\n");
  EXPECT_FALSE(world.dir.exists("deploy/deploy-stages.tmp"));

  // Reading the file back with the other command shows that both agree on its format. "src brain"
  // means the list came from the file and not from the defaults.
  ProcessResult stages = world.run({"deploy", "stages", "vercel", folder});
  EXPECT_EQ(stages.out,
            "src brain\nstages fetch prepare settings natives build ship ready finish\n");
}

TEST_F(StagesRefresh, RewritesTheFileKeepingOnlyOtherKnownTargets) {
  // Each line tests one rule. Runs of spaces and tabs become one space, blank lines go, and github
  // goes because it is no known target. Both netlify lines give way to the single new one. The
  // carriage return stays, as part of the word "all\r", and "eas" gains the line feed it lacked.
  world.dir.write("deploy/deploy-stages",
                  "vercel  fetch prepare natives settings build ship ready finish\n"
                  "netlify fetch prepare build deploy ready finish\n"
                  "\n"
                  "github fetch prepare build deploy ready finish\n"
                  "fly\tfetch  anything at all\r\n"
                  "netlify old\n"
                  "   \n"
                  "eas");
  brain.reply(stagesAnswer(kOther));
  ProcessResult r = world.run({"deploy", "stages-refresh", "netlify", folder});
  EXPECT_EQ(r.code, 0) << r.err;
  // Lines of other targets keep their order, and the refreshed target's line goes last.
  EXPECT_EQ(world.dir.read("deploy/deploy-stages"),
            "vercel fetch prepare natives settings build ship ready finish\n"
            "fly fetch anything at all\r\n"
            "eas\n"
            "netlify fetch prepare build deploy ready finish\n");
}

TEST_F(StagesRefresh, RefusesBadAnswersAndLeavesTheFileAlone) {
  const std::string old = "vercel fetch prepare natives settings build ship ready finish\n";
  std::vector<std::string> withBuild = kSwapped;
  withBuild[4] = "Build";
  std::vector<std::string> long17 = kSwapped;
  long17[0] = "abcdefghijklmnopq";
  std::vector<std::string> noReady = kSwapped;
  // The list still has eight names, now with finish twice, so the count alone can't give the
  // missing ready away.
  noReady[6] = "finish";
  // Code 2 stands for an answer that can't be used at all, such as one with a bad name, a wrong
  // shape or no signature. Code 3 stands for a well-formed list that doesn't fit the target's
  // stages.
  struct refusal {
    const char* name;
    json reply;
    int code;
  };
  const std::vector<refusal> cases = {
      {"an upper-case letter", stagesAnswer(withBuild), 2},
      {"seventeen letters", stagesAnswer(long17), 2},
      {"a name with a line feed", stagesAnswer({"fetch\n"}), 2},
      {"an element that is no string", signedAnswer({{"stages", {"fetch", 1}}}), 2},
      {"stages not an array", signedAnswer({{"stages", "fetch prepare"}}), 2},
      {"an answer that is no object", signedAnswer(json::array({kSwapped})), 2},
      {"an answer without stages", signedAnswer({{"list", kSwapped}}), 2},
      {"an unsigned reply", {{"json", {{"answer", {{"stages", kSwapped}}}}}}, 2},
      {"a status other than 200",
       {{"status", 500}, {"json", {{"answer", {{"stages", kSwapped}}}}}},
       2},
      {"a list without ready", stagesAnswer(noReady), 3},
      {"a list with build before natives",
       stagesAnswer(
           {"fetch", "prepare", "build", "natives", "settings", "ship", "ready", "finish"}),
       3},
      {"the other targets' list", stagesAnswer(kOther), 3},
      {"an empty list", stagesAnswer({}), 3},
  };
  for (const refusal& c : cases) {
    // Written anew for each case, so that damage done by one case can't carry over into the next.
    world.dir.write("deploy/deploy-stages", old);
    brain.reply(c.reply);
    ProcessResult r = world.run({"deploy", "stages-refresh", "vercel", folder});
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(world.dir.read("deploy/deploy-stages"), old) << c.name;
  }
}

TEST_F(StagesRefresh, AsksNothingForUnknownTargetsOrWithTheBrainOff) {
  // This list would be accepted for netlify, so the last refusal below can't be blamed on the
  // reply.
  brain.reply(stagesAnswer(kOther));
  EXPECT_EQ(world.run({"deploy", "stages-refresh", "github", folder}).code, 2);
  // Target names are compared with their letter case.
  EXPECT_EQ(world.run({"deploy", "stages-refresh", "Netlify", folder}).code, 2);
  world.env["VESK_DEPLOY_BRAIN"] = "0";
  EXPECT_EQ(world.run({"deploy", "stages-refresh", "netlify", folder}).code, 2);
  // No request and no folder after three runs: the target and the switch are checked before
  // anything is asked or made.
  EXPECT_TRUE(brain.requests().empty());
  EXPECT_FALSE(world.dir.exists("deploy"));
}

TEST_F(StagesRefresh, MakesMissingFoldersAndFailsWhereTheyCantBeMade) {
  brain.reply(stagesAnswer(kOther));
  // Three levels are missing here, "deploy", "a" and "b", and one run has to make them all.
  ProcessResult nested = world.run({"deploy", "stages-refresh", "render", folder + "/a/b"});
  EXPECT_EQ(nested.code, 0) << nested.err;
  EXPECT_EQ(world.dir.read("deploy/a/b/deploy-stages"),
            "render fetch prepare build deploy ready finish\n");

  // A plain file in the middle of the path means the folder below it can't be made.
  world.dir.write("plain-file", "x");
  EXPECT_EQ(
      world.run({"deploy", "stages-refresh", "render", world.dir.file("plain-file/sub")}).code, 2);
  world.dir.write("taken/deploy-stages/inside", "x");  // a folder in the file's place
  EXPECT_EQ(world.run({"deploy", "stages-refresh", "render", world.dir.file("taken")}).code, 2);
  EXPECT_EQ(world.dir.read("taken/deploy-stages/inside"), "x");
  // The empty folder name names no folder that could be made.
  EXPECT_EQ(world.run({"deploy", "stages-refresh", "render", ""}).code, 2);
  EXPECT_FALSE(world.dir.exists("deploy-stages"));
}

// Starts the helper with the world's environment and gives its process id.
pid_t spawnHelper(const HelperWorld& world, const std::vector<std::string>& args) {
  // These strings own the bytes that argp and envp point to. Both lists must be complete before
  // the pointers are taken, since a later push_back could move the strings, and they must live
  // until posix_spawn returns.
  std::vector<std::string> argv{VESK_HELPER_TESTKEY_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  // The child gets just these variables and nothing from the test's own environment.
  for (const auto& [k, v] : world.env) envs.push_back(k + "=" + v);
  std::vector<char*> argp, envp;
  for (std::string& a : argv) argp.push_back(a.data());
  for (std::string& e : envs) envp.push_back(e.data());
  // posix_spawn finds the end of each array by its null pointer.
  argp.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  // Freed before rc is looked at, so the throw below doesn't leak it. posix_spawn reports failure
  // through its return value, and the caller has to wait for the pid it gets.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return pid;
}

TEST_F(StagesRefresh, KillAtAnyMomentLeavesTheOldFileOrTheNewOneWhole) {
  // A long line of another target makes each write take a while, so that
  // many kills land while the new content is being written.
  std::string other = "netlify";
  // Adds 1,200,000 bytes, six for each round. The words have single spaces between them, so a
  // refresh writes this line back unchanged and whole files can be compared.
  for (int i = 0; i < 200000; ++i) other += " stage";
  other += '\n';
  // Puts the vercel line last, where a refresh of vercel writes it.
  auto content = [&](const std::vector<std::string>& list) {
    std::string line = "vercel";
    for (const std::string& s : list) line += " " + s;
    return other + line + "\n";
  };
  const std::vector<std::string> plainOrder = {"fetch", "prepare", "natives", "settings",
                                               "build", "ship",    "ready",   "finish"};
  const std::string first = content(plainOrder);
  const std::string second = content(kSwapped);
  world.dir.write("deploy/deploy-stages", first);

  // How long a whole run takes here, to spread the kills over it.
  brain.reply(stagesAnswer(kSwapped));
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(world.run({"deploy", "stages-refresh", "vercel", folder}).code, 0);
  auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  // Proves that a whole run gives exactly these bytes; without that the comparisons below would
  // mean nothing.
  ASSERT_EQ(world.dir.read("deploy/deploy-stages"), second);

  std::mt19937 random(12345);
  // Goes up to one and a half times the measured run: with 20000 microseconds the delays lie
  // between 0 and 30000, so kills can fall early, late or after the end.
  std::uniform_int_distribution<long> delay(0, runTime.count() * 3 / 2);
  int killed = 0;
  for (int i = 0; i < 40; ++i) {
    // The lists alternate, so a run that gets through usually changes the file, and both contents
    // are met as the old one and as the new one.
    brain.reply(stagesAnswer(i % 2 == 0 ? plainOrder : kSwapped));
    pid_t pid = spawnHelper(world, {"deploy", "stages-refresh", "vercel", folder});
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped it can't write any more, so the read below sees a final state.
    // Until then its pid can't be reused, which keeps the kill from hitting another process.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) ++killed;
    std::string now = world.dir.read("deploy/deploy-stages");
    // Prints the size alone, as the content is over a megabyte.
    EXPECT_TRUE(now == first || now == second) << "run " << i << ": " << now.size() << " bytes";
  }
  // If every run had ended before its kill, the loop would have shown nothing about interrupted
  // writes.
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace trainhelper::testing
