// The ask command: the brain's own decision for one step of the train or of
// an automatic deploy, printed as decision lines; no local rule behind it.
//
//   ask pick [max batch [gather s]]   queue text on standard input
//   ask red <dir>                     the round folder dir
//   ask deploy-auto                   one JSON value on standard input
//
// Exit codes: 0 decision printed; 2 no usable decision (unreadable input,
// round folder not creatable or unreadable, input not JSON, no trusted
// answer, an answer that does not render); 64 arguments fit no form.
#include <ctime>

#include "brain/ask.h"
#include "brain/render.h"
#include "brain/round_state.h"
#include "env/files.h"
#include "env/stdio_text.h"
#include "run/commands.h"

namespace trainhelper {
namespace {

constexpr std::string_view kUsage =
    "usage: vesk-train-helper ask pick <max batch> <gather s> | red <dir> | deploy-auto\n";

int print(const brain::rendered& lines) {
  if (!lines.ok) return 2;
  (void)writeOut(lines.text + "\n");
  return 0;
}

int askPick(const Env& env, const std::vector<std::string>& args) {
  auto queue = readStdin();
  if (!queue) return 2;
  bool batchGiven = args.size() > 1;
  bool gatherGiven = args.size() > 2;
  jsjson::V* state =
      brain::pickState(*queue, batchGiven ? args[1] : "", batchGiven, gatherGiven ? args[2] : "",
                       gatherGiven, static_cast<std::int64_t>(std::time(nullptr)));
  jsjson::V* answer = ask(env, "pick", state, kRoundPath);
  return print(brain::render("pick", answer, ""));
}

int askRed(const Env& env, const std::string& dir) {
  if (!makeFolders(dir, 0777)) return 2;
  auto state = brain::redState(dir);
  if (!state) return 2;
  jsjson::V* answer = ask(env, "red", *state, kRoundPath);
  return print(brain::render("red", answer, dir));
}

int askDeployAuto(const Env& env) {
  auto input = readStdin();
  if (!input) return 2;
  auto state = jsjson::Parse(*input);
  if (!state) return 2;
  jsjson::V* answer = ask(env, "auto", *state, kPlanPath);
  return print(brain::renderAuto(answer));
}

}  // namespace

int askMain(const std::vector<std::string>& args) {
  const Env env = loadEnv();
  const std::string_view form = args.empty() ? std::string_view{} : std::string_view{args[0]};
  if (form == "pick") return askPick(env, args);
  if (form == "red" && args.size() > 1 && !args[1].empty()) return askRed(env, args[1]);
  if (form == "deploy-auto") return askDeployAuto(env);
  (void)writeErr(kUsage);
  return 64;
}

}  // namespace trainhelper
