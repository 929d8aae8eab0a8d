// The "stages" and "stages-refresh" sub-commands.
#include <string_view>

#include "brain/ask.h"
#include "deploy/deploy.h"
#include "deploy/stages.h"
#include "env/debug.h"
#include "env/env.h"
#include "env/files.h"
#include "env/stdio_text.h"
#include "jsjson/value.h"
#include "round/words.h"
#include "run/exit_code.h"

namespace trainhelper::deploy {
namespace {

// Only the exact value 0 switches the brain off; unset, empty or any other text leaves it on.
bool brainOff() {
  return envVar("VESK_DEPLOY_BRAIN") == "0";
}

std::string targetOf(const std::string& arg) {
  return arg.empty() ? "vercel" : arg;
}

// The brain's list for the target: the strings of the answer's "stages" array
// when every one is a stage name; nothing otherwise.
std::optional<std::vector<std::string>> stagesIn(const jsjson::V* answer) {
  if (!jsjson::IsObj(answer)) return std::nullopt;
  jsjson::V* list = jsjson::Get(answer, "stages");
  if (!jsjson::IsArr(list)) return std::nullopt;
  std::vector<std::string> stages;
  for (const jsjson::V* element : list->arr) {
    // One element that is no stage name rejects the whole list, but an empty array passes the loop
    // and comes back as an empty list, left for stagesOK to judge.
    if (!jsjson::IsStr(element) || !isStageName(element->s)) return std::nullopt;
    stages.push_back(element->s);
  }
  return stages;
}

std::optional<std::vector<std::string>> brainStages(const std::string& target) {
  const Env env = loadEnv();
  jsjson::V* state = jsjson::Obj();
  jsjson::Set(state, "host", jsjson::Str(target));
  auto answer = ask(env, "stages", state, kPlanPath);
  if (!answer) return std::nullopt;
  auto stages = stagesIn(*answer);
  if (!stages) debugLine(env, "brain not used: the answer holds no list of stage names");
  return stages;
}

}  // namespace

// Never asks the brain: it prints the plain list unless the folder holds kept stages for this
// target that still pass stagesOK. The exit code is kExitDecided either way, even when the write
// fails.
int deployStages(const std::vector<std::string>& args) {
  if (args.size() < 2) return kExitUsage;
  const std::string target = targetOf(args[0]);
  const std::string& folder = args[1];
  std::string_view source = "plain";
  // The first iterator comes from one call and the second from another, so both calls must refer
  // to the same sequence.
  std::vector<std::string> stages(defaultStages(target).begin(), defaultStages(target).end());
  if (isDeployTarget(target) && !brainOff()) {
    auto kept = keptStages(folder, target);
    if (kept && stagesOK(target, *kept)) {
      stages = std::move(*kept);
      source = "brain";
    }
  }
  (void)writeOut("src " + std::string(source) + "\nstages " + round::joinWords(stages, " ") + "\n");
  return kExitDecided;
}

int deployStagesRefresh(const std::vector<std::string>& args) {
  if (args.size() < 2) return kExitUsage;
  const std::string target = targetOf(args[0]);
  const std::string& folder = args[1];
  if (!isDeployTarget(target) || brainOff()) return kExitNoDecision;
  auto stages = brainStages(target);
  if (!stages) return kExitNoDecision;
  // A list that fails the check is never stored, so what the folder held before stays in place.
  if (!stagesOK(target, *stages)) return kExitBrokenStages;
  const std::string path = inFolder(folder, kStageFile);
  std::optional<std::string> old;
  // A file that is missing or can't be read leaves old without a value, and the refresh still goes
  // on.
  if (auto content = readFile(path)) old = std::move(*content);
  std::string content = keptContent(old, target, *stages);
  // The folder has to exist first, since replaceFile creates its temporary file there.
  if (!makeFolders(folder)) return kExitNoDecision;
  if (!replaceFile(path, content)) return kExitNoDecision;
  return kExitDecided;
}

}  // namespace trainhelper::deploy
