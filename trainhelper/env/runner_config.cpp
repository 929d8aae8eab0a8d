/*
 * Searches a short list of paths for a JSON object with a truthy token, and settles the server
 * base from the environment, that object or a built-in default. findRunnerConfig does the search
 * through readJSON, and runnerConfig wraps it but drops the reason for a miss. serverOf searches
 * for nothing itself: it works on the object its caller passes in.
 */
#include "env/runner_config.h"

#include <string>
#include <vector>

#include "env/env.h"
#include "env/files.h"

namespace trainhelper {

using namespace jsjson;

namespace {

// The trailing-slash rule: every "/" at the very end goes.
std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string joined(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) {
    if (!text.empty()) text += ", ";
    text += path;
  }
  return text;
}

// The candidate files in the order they are tried, for the home folder home.
std::vector<std::string> runnerConfigCandidates(const std::string& home) {
  std::vector<std::string> candidates;
  // An empty value adds no candidate, so the list holds two or three paths.
  if (std::string fromEnv = envVar("VESKPOD_CONFIG"); !fromEnv.empty()) {
    candidates.push_back(std::move(fromEnv));
  }
  candidates.push_back(inFolder(home, ".config/veskpod/runner.json"));
  candidates.push_back("/etc/veskpod/runner.json");
  return candidates;
}

}  // namespace

V* readJSON(const std::string& path) {
  auto content = readFile(path);
  if (!content) return nullptr;
  auto value = Parse(*content);
  return value ? *value : nullptr;
}

Result<runnerFile, configError> findRunnerConfig(const std::string& home) {
  const std::vector<std::string> candidates = runnerConfigCandidates(home);
  std::string tokenless;  // the first candidate that held an object
  for (const std::string& path : candidates) {
    V* config = readJSON(path);
    // The nullptr from a failed readJSON arrives here too, so a missing or malformed file does not
    // end the search.
    if (!IsObj(config)) continue;
    if (Truthy(Get(config, "token"))) return runnerFile{path, config};
    // The search goes on after this, so a later file with a token still wins.
    if (tokenless.empty()) tokenless = path;
  }
  // When the first file is an object without a token and the others are missing, the miss is
  // noToken, not noFile.
  if (!tokenless.empty()) {
    return std::unexpected(
        configError{configMiss::noToken, "no token in the runner configuration " + tokenless});
  }
  return std::unexpected(
      configError{configMiss::noFile, "no runner configuration in " + joined(candidates)});
}

V* runnerConfig(const std::string&, const std::string& home) {
  auto found = findRunnerConfig(home);
  return found ? found->config : nullptr;
}

std::string serverOf(const std::string&, const std::string&, const V* config) {
  std::string base = envVar("VESKHALL_SERVER");
  if (base.empty()) {
    const V* server = Get(config, "server");
    base = Truthy(server) ? JSString(server) : VESK_DEFAULT_SERVER;
  }
  // Runs after the choice of source, so a VESKHALL_SERVER of just "/" gives an empty base, not the
  // default.
  return withoutTrailingSlashes(std::move(base));
}

}  // namespace trainhelper
