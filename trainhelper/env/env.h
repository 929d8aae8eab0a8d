// The helper's folders, its environment and text as lines.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace trainhelper {

// The helper folder and the home folder as loadEnv finds them; either may be
// empty. get() reads an environment variable; unset and empty are the same.
struct Env {
  std::string here;
  std::string home;
  std::string get(const char* name) const;
};

// Never fails (see the fallbacks in env.cpp).
Env loadEnv();

// The value of the environment variable name; unset gives the empty text,
// so that set-but-empty and unset are the same.
[[nodiscard]] std::string envVar(const char* name);

// Cuts at "\n", removes one trailing "\r" from each piece, drops empty pieces.
std::vector<std::string> lines(std::string_view text);
// A file as lines; a file whose status can't be read gives an empty list,
// a file that can't be read gives an error.
std::expected<std::vector<std::string>, std::string> readLines(const std::string& path);

}  // namespace trainhelper
