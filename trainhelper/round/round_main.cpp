#include "env/stdio_text.h"
#include "round/round.h"
#include "run/commands.h"

namespace trainhelper {

int roundMain(const std::vector<std::string>& args) {
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (!args.empty() && args[0] == "red") return round::roundRed(rest);
  if (!args.empty() && args[0] == "pick") return round::roundPick(rest);
  (void)writeErr(
      "usage: vesk-train-helper round pick <max batch> [ids \u2026] | round red <dir> <act>\n");
  return 64;
}

}  // namespace trainhelper
