#include <array>
#include <string_view>
#include <utility>

#include "deploy/deploy.h"
#include "env/stdio_text.h"
#include "run/commands.h"

namespace trainhelper {

int deployMain(const std::vector<std::string>& args) {
  using handler = int (*)(const std::vector<std::string>&);
  static constexpr std::array<std::pair<std::string_view, handler>, 5> kSubCommands = {{
      {"stages", deploy::deployStages},
      {"stages-refresh", deploy::deployStagesRefresh},
      {"ready", deploy::deployReady},
      {"reuse", deploy::deployReuse},
      {"upload", deploy::deployUpload},
  }};
  if (args.empty()) return 64;
  for (const auto& [word, run] : kSubCommands) {
    if (args[0] == word) return run(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  (void)writeErr(
      "usage: vesk-train-helper deploy stages|stages-refresh|ready|reuse|upload \u2026\n");
  return 64;
}

}  // namespace trainhelper
