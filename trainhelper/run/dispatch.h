// Choosing the command: the command word, its handler, and the exit code
// that a failure escaping the handler becomes. run() is dispatch() over the
// helper's own table; tests give tables of their own.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trainhelper {

struct command {
  std::string_view word;
  int (*handler)(const std::vector<std::string>& args);  // the arguments after the word
  int failureCode;                                       // when anything escapes the handler
};

// "version" prints the version line and gives 0 (further words ignored);
// a word of the table gives its handler's code, or its failureCode when an
// exception escapes the handler (nothing printed about it); no word or an
// unknown one (case counts) writes the usage text to standard error and
// gives 64.
[[nodiscard]] int dispatch(const std::vector<std::string>& args, std::span<const command> table);

}  // namespace trainhelper
