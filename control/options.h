// The command line of vesk-mesh-control's commands: "--name VALUE" options
// and plain words, checked against the names a command allows.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "control/result.h"

namespace control {

struct Options {
  std::map<std::string, std::string> values;  // by option name, without "--"
  std::vector<std::string> words;             // the rest, in order
  [[nodiscard]] std::string get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

// Every option takes a value ("--name VALUE" or "--name=VALUE"); an unknown
// option, a missing value or more than `maxWords` plain words fails.
[[nodiscard]] Result<Options> parseOptions(const std::vector<std::string>& args,
                                           const std::set<std::string>& allowed,
                                           std::size_t maxWords);

}  // namespace control
