/*
 * Reads the input of one form of the ask command, builds its state, puts it to the brain and
 * prints the rendered lines. Each form stops at the first step that fails and returns
 * kExitNoDecision without trying a rule of its own.
 */
#include <ctime>

#include "brain/ask.h"
#include "brain/ask_command.h"
#include "brain/render.h"
#include "brain/round_state.h"
#include "env/debug.h"
#include "env/files.h"
#include "env/stdio_text.h"
#include "run/exit_code.h"
#include "run/forms.h"

namespace trainhelper::brain {
namespace {

int print(const Env& env, std::string_view step, const rendered& lines) {
  if (!lines.ok) {
    debugLine(env, "brain not used: the answer does not render for " + std::string(step));
    return kExitNoDecision;
  }
  (void)writeOut(lines.text + "\n");
  return kExitDecided;
}

// ask pick [max batch [gather s]]
int askPick(const std::vector<std::string>& args) {
  const Env env = loadEnv();
  auto queue = readStdin();
  if (!queue) return kExitNoDecision;
  // The flags tell an argument given as empty text from one left out: both pass "", but only the
  // first comes with true.
  const bool batchGiven = !args.empty();
  const bool gatherGiven = args.size() > 1;
  jsjson::V* state =
      pickState(*queue, batchGiven ? args[0] : "", batchGiven, gatherGiven ? args[1] : "",
                gatherGiven, static_cast<std::int64_t>(std::time(nullptr)));
  auto answer = ask(env, "pick", state, kRoundPath);
  if (!answer) return kExitNoDecision;
  return print(env, "pick", render("pick", *answer, ""));
}

// ask red <dir>
int askRed(const std::vector<std::string>& args) {
  // An empty folder name counts as a missing one and is refused before any folder is made.
  if (args.empty() || args[0].empty()) return kShowUsage;
  const Env env = loadEnv();
  const std::string& dir = args[0];
  // Made before redState reads it, so a round folder that doesn't exist yet is no failure in
  // itself.
  if (!makeFolders(dir, 0777)) return kExitNoDecision;
  auto state = redState(dir);
  if (!state) return kExitNoDecision;
  auto answer = ask(env, "red", *state, kRoundPath);
  if (!answer) return kExitNoDecision;
  return print(env, "red", render("red", *answer, dir));
}

// ask deploy-auto
int askDeployAuto(const std::vector<std::string>&) {
  const Env env = loadEnv();
  auto input = readStdin();
  if (!input) return kExitNoDecision;
  // Input that isn't JSON ends the command before a post is made.
  auto state = jsjson::Parse(*input);
  if (!state) return kExitNoDecision;
  auto answer = ask(env, "auto", *state, kPlanPath);
  if (!answer) return kExitNoDecision;
  return print(env, "auto", renderAuto(*answer));
}

// The word after "ask" picks the row, and its function gets the arguments behind that word, so
// args[0] in askPick is the max batch.
constexpr form kForms[] = {
    {"pick", askPick},
    {"red", askRed},
    {"deploy-auto", askDeployAuto},
};

}  // namespace

int askMain(const std::vector<std::string>& args) {
  return dispatchForms(
      {kForms,
       "usage: vesk-train-helper ask pick <max batch> <gather s> | red <dir> | deploy-auto\n"},
      args);
}

}  // namespace trainhelper::brain
