// The runner configuration: the file that holds the runner's token and may
// name the brain's server, and the server base that a post goes to.
//
// The candidates, in order: the file VESKPOD_CONFIG names (when set),
// HOME/.config/veskpod/runner.json, /etc/veskpod/runner.json. A candidate
// counts when it is one JSON object (no byte-order mark) with a truthy
// "token"; the first that counts is the configuration.
//
// Thread safety: one thread; reads files and the environment, keeps nothing.
#pragma once

#include <string>

#include "base/result.h"
#include "jsjson/value.h"

namespace trainhelper {

// The whole file parsed as one JSON value; nothing when it can't be read or
// parsed (a byte-order mark included).
[[nodiscard]] jsjson::V* readJSON(const std::string& path);

struct runnerFile {
  std::string path;   // the candidate it was read from
  jsjson::V* config;  // a JSON object with a truthy "token"
};

// Why no candidate counts: none holds a JSON object at all, or the objects
// found have no truthy token. message names the files: "no runner
// configuration in A, B, C" or "no token in the runner configuration A" (the
// first candidate that held an object).
enum class configMiss { noFile, noToken };
struct configError {
  configMiss miss;
  std::string message;
};

// The first candidate that counts, with its path.
[[nodiscard]] Result<runnerFile, configError> findRunnerConfig(const std::string& home);

// findRunnerConfig's configuration, or nothing. here is not used.
[[nodiscard]] jsjson::V* runnerConfig(const std::string& here, const std::string& home);

// VESKHALL_SERVER, else the configuration's truthy "server" as text, else
// the build's default base URL; every trailing "/" removed. The folders are
// not used.
[[nodiscard]] std::string serverOf(const std::string& here, const std::string& home,
                                   const jsjson::V* config);

}  // namespace trainhelper
