/*
 * Finds the home and helper folders and reads files as lines. loadEnv tries a variable first and a
 * system lookup only when that is empty. Because envVar turns unset into empty, one test covers
 * both cases.
 */
#include "env/env.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "env/files.h"
#include "env/split.h"

namespace trainhelper {

namespace {

std::string platformHome() {
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// The running program's own file; the kernel's link is already resolved.
std::string ownProgram() {
  std::string path(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  // readlink cuts a long target without an error, so a count that fills the buffer may mean a cut
  // path and gives the empty text.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return "";
  path.resize(static_cast<std::size_t>(n));
  std::string resolved(PATH_MAX, '\0');
  // When realpath fails, path stays as the link gave it; c_str() drops the zero bytes that pad
  // resolved.
  if (realpath(path.c_str(), resolved.data()) != nullptr) path = resolved.c_str();
  return path;
}

std::string lastElement(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string envVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Env::get(const char* name) const {
  return envVar(name);
}

Env loadEnv() {
  Env env;
  env.home = envVar("HOME");
  if (env.home.empty()) env.home = platformHome();
  env.here = envVar("VESK_HELPER_HERE");
  if (env.here.empty()) {
    std::string program = ownProgram();
    if (!program.empty()) {
      env.here = folderOf(program);
      // For example, /opt/x/bin/helper gives /opt/x/bin and then /opt/x.
      if (lastElement(env.here) == "bin") env.here = folderOf(env.here);
    }
  }
  return env;
}

Result<std::vector<std::string>> readLines(const std::string& path) {
  if (!exists(path)) return std::vector<std::string>{};
  auto content = readFile(path);
  if (!content) return fail(content.error());
  return splitLinesDropEmptyStripCR(*content);
}

}  // namespace trainhelper
