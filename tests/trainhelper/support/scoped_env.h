// Setting and unsetting environment variables of the test process for one
// scope; the old values come back when the object goes. For in-process tests
// of code that reads variables. Not thread-safe.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace trainhelper::testing {

class ScopedEnv {
 public:
  // nullopt unsets the variable.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      set(k, v);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) set(k, v);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& k, const std::optional<std::string>& v) {
    if (v)
      setenv(k.c_str(), v->c_str(), 1);
    else
      unsetenv(k.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace trainhelper::testing
