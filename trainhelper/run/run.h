// The helper's entry: prepares what commands read (run/prepare.h) and
// dispatches the command line (run/dispatch.h) over the helper's commands.
#pragma once

#include <string>
#include <vector>

namespace trainhelper {

// args: the arguments after the program's name; gives the exit code.
[[nodiscard]] int run(const std::vector<std::string>& args);

}  // namespace trainhelper
