// round pick: the next round's changes. The local rule takes the fast
// candidates of the queue, else the IDs of the command line, else nothing;
// unless that is "idle" or CHECK_TRAIN_BRAIN is "0" the brain is asked, and
// its pick replaces the local one when it renders.
#include <ctime>

#include "brain/ask.h"
#include "brain/render.h"
#include "brain/round_state.h"
#include "env/debug.h"
#include "env/env.h"
#include "env/split.h"
#include "env/stdio_text.h"
#include "round/round.h"
#include "round/words.h"
#include "run/exit_code.h"

namespace trainhelper::round {
namespace {

struct pick {
  std::string src;
  std::string what;
  std::vector<std::string> ids;
  std::string gather;
};

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

pick localPick(std::string_view queue, const std::vector<std::string>& cliIDs,
               const std::string& gather) {
  std::vector<std::string> fast;
  for (const std::string& line : splitLinesKeepEmpty(queue)) {
    std::vector<std::string> words = splitWordsSpaceTabLF(line);
    if (words.size() == 3 && words[1] == "1" && words[2] == "0") fast.push_back(words[0]);
  }
  if (!fast.empty()) return {"plain", "fast", std::move(fast), gather};
  if (!cliIDs.empty()) return {"plain", "batch", cliIDs, gather};
  return {"plain", "idle", {}, gather};
}

// The brain's pick read back from its decision lines.
pick brainPick(const std::string& lines, const std::string& gather) {
  pick p{"brain", field(lines, "do"), {}, gather};
  if (p.what == "fast" || p.what == "batch") p.ids = splitWordsSpaceTabLF(field(lines, "ids"));
  if (p.what == "batch") {
    if (std::string secs = field(lines, "gather"); allDigits(secs)) p.gather = secs;
  }
  return p;
}

int print(const pick& p) {
  (void)writeOut("src " + p.src + "\ndo " + p.what + "\nids " + joinWords(p.ids, " ") +
                 "\ngather " + p.gather + "\n");
  return kExitDecided;
}

}  // namespace

int roundPick(const std::vector<std::string>& args) {
  if (args.empty()) return kExitUsage;
  const std::string& maxBatch = args[0];
  const std::vector<std::string> cliIDs(args.begin() + 1, args.end());
  auto queue = readStdin();
  if (!queue) return kExitNoDecision;
  std::string gather = envVar("CHECK_TRAIN_GATHER");
  if (gather.empty()) gather = "180";

  pick local = localPick(*queue, cliIDs, gather);
  if (local.what == "idle" || envVar("CHECK_TRAIN_BRAIN") == "0") return print(local);

  const Env env = loadEnv();
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  jsjson::V* state = brain::pickState(*queue, maxBatch, true, gather, true, now);
  auto answer = ask(env, "pick", state, kRoundPath);
  if (!answer) return print(local);
  brain::rendered lines = brain::render("pick", *answer, "");
  if (!lines.ok) {
    debugLine(env, "brain not used: the answer does not render for pick");
    return print(local);
  }
  return print(brainPick(lines.text, gather));
}

}  // namespace trainhelper::round
