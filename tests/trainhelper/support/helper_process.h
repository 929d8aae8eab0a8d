// Running the built vesk-train-helper on its local paths: a clean
// environment whose HOME and helper folder are an empty scratch folder, so
// that no runner configuration is found and the brain gives no answer.
// Shared by the tests of round/ and brain/; the brain side is
// support/test_brain.h.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace trainhelper::testing {

namespace fs = std::filesystem;

inline fs::path operator/(const TempDir& dir, std::string_view name) {
  return fs::path(dir.path()) / name;
}

// Makes the folder dir and writes its files; a text of "<dir>" makes a
// folder of that name instead.
inline void fillFolder(const fs::path& dir,
                       const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(dir);
  for (const auto& [name, text] : files) {
    if (text == "<dir>") {
      fs::create_directories(dir / name);
    } else {
      writeFile(dir / name, text);
    }
  }
}

using envMap = std::map<std::string, std::string>;

inline envMap localEnv(const TempDir& work, envMap extra) {
  extra.try_emplace("HOME", work.path());
  extra.try_emplace("VESK_HELPER_HERE", work.path());
  extra.try_emplace("PATH", "/usr/bin:/bin");
  return extra;
}

// VESK_HELPER_BIN with args and input as standard input, in work.
inline ProcessResult runLocal(const TempDir& work, const std::vector<std::string>& args,
                              std::string_view input = {}, envMap env = {}) {
  return runProcess(VESK_HELPER_BIN, args, localEnv(work, std::move(env)), input, work.path());
}

// The same with standard input opened from path (a folder makes reading it
// fail), through the shell's redirection.
inline ProcessResult runLocalStdinFrom(const TempDir& work, const std::string& path,
                                       const std::vector<std::string>& args, envMap env = {}) {
  std::vector<std::string> shArgs{"-c", "f=$0; exec \"$@\" < \"$f\"", path, VESK_HELPER_BIN};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  return runProcess("/bin/sh", shArgs, localEnv(work, std::move(env)), {}, work.path());
}

}  // namespace trainhelper::testing
