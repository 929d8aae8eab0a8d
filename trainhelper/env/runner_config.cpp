#include "env/env.h"
#include "env/files.h"
#include "env/post.h"

namespace trainhelper {

using namespace jsjson;

namespace {

// The trailing-slash rule: every "/" at the very end goes.
std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

V* readJSON(const std::string& path) {
  auto content = readFile(path);
  if (!content) return nullptr;
  auto value = Parse(*content);
  return value ? *value : nullptr;
}

V* runnerConfig(const std::string&, const std::string& home) {
  std::string candidates[3];
  std::size_t n = 0;
  if (std::string fromEnv = envVar("VESKPOD_CONFIG"); !fromEnv.empty()) candidates[n++] = fromEnv;
  candidates[n++] = inFolder(home, ".config/veskpod/runner.json");
  candidates[n++] = "/etc/veskpod/runner.json";
  for (std::size_t i = 0; i < n; ++i) {
    V* config = readJSON(candidates[i]);
    if (IsObj(config) && Truthy(Get(config, "token"))) return config;
  }
  return nullptr;
}

std::string serverOf(const std::string&, const std::string&, const V* config) {
  std::string base = envVar("VESKHALL_SERVER");
  if (base.empty()) {
    const V* server = Get(config, "server");
    base = Truthy(server) ? JSString(server) : VESK_DEFAULT_SERVER;
  }
  return withoutTrailingSlashes(std::move(base));
}

}  // namespace trainhelper
