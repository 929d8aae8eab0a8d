// The command handlers that run() dispatches to. Each takes the arguments
// after its command word and gives the process's exit code.
#pragma once

#include <string>
#include <vector>

namespace trainhelper {

int askMain(const std::vector<std::string>& args);    // ask pick|red|deploy-auto
int roundMain(const std::vector<std::string>& args);  // round pick|red
int deployMain(
    const std::vector<std::string>& args);  // deploy stages|stages-refresh|ready|reuse|upload

// Dispatches on the first argument; see run.cpp.
int run(const std::vector<std::string>& args);

}  // namespace trainhelper
