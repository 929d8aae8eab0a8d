// Running the built helper's deploy command in the deploy tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace trainhelper::testing {

// Runs `vesk-train-helper deploy ARGS...` with only the variables given, in
// the folder cwd when it is not empty.
inline ProcessResult runDeploy(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env = {},
                               const std::string& cwd = {}) {
  std::vector<std::string> all{"deploy"};
  all.insert(all.end(), args.begin(), args.end());
  return runProcess(VESK_HELPER_BIN, all, env, {}, cwd);
}

}  // namespace trainhelper::testing
