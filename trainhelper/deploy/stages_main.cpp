// The "stages" and "stages-refresh" sub-commands.
#include <string_view>

#include "brain/ask.h"
#include "deploy/deploy.h"
#include "deploy/stages.h"
#include "env/env.h"
#include "env/files.h"
#include "env/stdio_text.h"
#include "jsjson/value.h"
#include "round/words.h"

namespace trainhelper::deploy {
namespace {

bool brainOff() {
  return envVar("VESK_DEPLOY_BRAIN") == "0";
}

std::string targetOf(const std::string& arg) {
  return arg.empty() ? "vercel" : arg;
}

// The brain's list for the target: the strings of the answer's "stages" array
// when every one is a stage name; nothing otherwise.
std::optional<std::vector<std::string>> brainStages(const std::string& target) {
  jsjson::V* state = jsjson::Obj();
  jsjson::Set(state, "host", jsjson::Str(target));
  jsjson::V* answer = ask(loadEnv(), "stages", state, kPlanPath);
  if (!jsjson::IsObj(answer)) return std::nullopt;
  jsjson::V* list = jsjson::Get(answer, "stages");
  if (!jsjson::IsArr(list)) return std::nullopt;
  std::vector<std::string> stages;
  for (const jsjson::V* element : list->arr) {
    if (!jsjson::IsStr(element) || !isStageName(element->s)) return std::nullopt;
    stages.push_back(element->s);
  }
  return stages;
}

}  // namespace

int deployStages(const std::vector<std::string>& args) {
  if (args.size() < 2) return 64;
  const std::string target = targetOf(args[0]);
  const std::string& folder = args[1];
  std::string_view source = "plain";
  std::vector<std::string> stages(defaultStages(target).begin(), defaultStages(target).end());
  if (isDeployTarget(target) && !brainOff()) {
    auto kept = keptStages(folder, target);
    if (kept && stagesOK(target, *kept)) {
      stages = std::move(*kept);
      source = "brain";
    }
  }
  (void)writeOut("src " + std::string(source) + "\nstages " + round::joinWords(stages, " ") + "\n");
  return 0;
}

int deployStagesRefresh(const std::vector<std::string>& args) {
  if (args.size() < 2) return 64;
  const std::string target = targetOf(args[0]);
  const std::string& folder = args[1];
  if (!isDeployTarget(target) || brainOff()) return 2;
  auto stages = brainStages(target);
  if (!stages) return 2;
  if (!stagesOK(target, *stages)) return 3;
  const std::string path = inFolder(folder, kStageFile);
  std::optional<std::string> old;
  if (auto content = readFile(path)) old = std::move(*content);
  std::string content = keptContent(old, target, *stages);
  if (!makeFolders(folder)) return 2;
  if (!replaceFile(path, content)) return 2;
  return 0;
}

}  // namespace trainhelper::deploy
