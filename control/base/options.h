// The command line of vesk-mesh-control's commands: "--name VALUE" options,
// "--name" switches and plain words, checked against the names a command
// allows.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control/base/result.h"

namespace control {

struct Options {
  std::map<std::string, std::string> values;  // by option name, without "--"; the last given
  std::map<std::string, std::vector<std::string>> all;  // every value of each, in order
  std::set<std::string> switches;                       // the switches given
  std::vector<std::string> words;                       // the rest, in order
  bool help = false;                                    // "-h" or "--help" was given
  [[nodiscard]] std::string get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
  [[nodiscard]] bool has(const std::string& name) const {
    return values.contains(name) || switches.contains(name);
  }
};

struct OptionNames {
  std::set<std::string> valued;    // "--name VALUE" or "--name=VALUE"
  std::set<std::string> switches;  // "--name" alone
};

// An option that is neither valued nor a switch fails as "unknown option
// --NAME" (before any value is looked for); a valued option without a value,
// a switch with one, or more than `maxWords` plain words fails too. "-h" and
// "--help" set `help` and end the parse.
[[nodiscard]] Result<Options> parseOptions(const std::vector<std::string>& args,
                                           const OptionNames& names, std::size_t maxWords);

// A duration as a whole number with a unit: "500ms", "90s", "10m", "24h",
// "7d". Zero is allowed.
[[nodiscard]] Result<std::chrono::milliseconds> parseDuration(std::string_view text);
// The duration in the largest unit that keeps it whole ("90s", "24h").
[[nodiscard]] std::string durationText(std::chrono::milliseconds d);

}  // namespace control
