// Choosing a command's form (`ask pick`, `round red`, `deploy upload`, ...):
// a table of form words and their handlers, of the same kind as the command
// table of run/dispatch.h. Each command folder keeps its own table beside
// its handlers; run/dispatch.h chooses the command.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trainhelper {

// A handler's answer for arguments that fit its form's word but not the
// rest of the form: the table's usage text is written and the code is
// kExitUsage. A handler that answers kExitUsage itself writes nothing.
inline constexpr int kShowUsage = -1;

struct form {
  std::string_view word;
  int (*handler)(const std::vector<std::string>& args);  // the arguments after the word
};

struct formTable {
  std::span<const form> forms;
  std::string_view usage;        // written whole to standard error
  bool usageWithoutWord = true;  // no word at all shows the usage too (else only the code)
};

// The handler of the form that args[0] names (case counts), given the
// arguments after the word, and its exit code. A word of no form writes the
// usage text and gives kExitUsage; so does kShowUsage from a handler.
[[nodiscard]] int dispatchForms(const formTable& table, const std::vector<std::string>& args);

}  // namespace trainhelper
