// The helper's folders, its environment variables and files as lines.
//
// A variable that is set but empty counts as unset everywhere in the helper.
// The helper runs on one thread; nothing here keeps state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trainhelper {

// The helper folder and the home folder as loadEnv finds them; either may be
// empty. get() reads an environment variable; unset and empty are the same.
struct Env {
  std::string here;
  std::string home;
  std::string get(const char* name) const;
};

// home: HOME, else the user's home folder from the password database, else
// empty. here: VESK_HELPER_HERE, else the folder of the running program's
// own file (links resolved), or the folder above it when that folder is
// named exactly "bin"; empty when the program's file can't be found.
// Neither is checked for existence. Never fails.
[[nodiscard]] Env loadEnv();

// The value of the environment variable name; unset gives the empty text,
// so that set-but-empty and unset are the same.
[[nodiscard]] std::string envVar(const char* name);

// A file as lines (splitLinesDropEmptyStripCR, env/split.h); a file whose status can't be read
// gives an empty list, a file that can't be read gives an error.
[[nodiscard]] Result<std::vector<std::string>> readLines(const std::string& path);

}  // namespace trainhelper
