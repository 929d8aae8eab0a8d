// The runner configuration as the helper reads it: any file named by
// VESKPOD_CONFIG gives a configuration with a truthy token or none, and a
// server base without a trailing "/".
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "env/runner_config.h"
#include "jsjson/value.h"

namespace {

// An empty home folder, and the configuration file beside it.
const std::string& scratch() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    ::setenv("VESKPOD_CONFIG", (tmpl + "/runner.json").c_str(), 1);
    ::unsetenv("VESKHALL_SERVER");
    return tmpl;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trainhelper;
  const std::string& dir = scratch();
  std::FILE* f = std::fopen((dir + "/runner.json").c_str(), "wb");
  if (f == nullptr) std::abort();
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) std::abort();

  const jsjson::V* config = runnerConfig("", dir);
  if (config != nullptr && !(jsjson::IsObj(config) && jsjson::Truthy(jsjson::Get(config, "token"))))
    std::abort();
  const std::string server = serverOf("", dir, config);
  if (!server.empty() && server.back() == '/') std::abort();
  jsjson::resetValues();
  return 0;
}
