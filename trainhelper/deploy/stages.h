// Deploy stages: the deploy targets, their default stage lists and stage
// graphs, the check of a stage list and the kept stage file.
//
// The tables are constant and may be read from anywhere. An empty target
// name counts as "vercel" in every function here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trainhelper::deploy {

// The name of the kept stage file inside the folder given on the command line.
inline constexpr std::string_view kStageFile = "deploy-stages";

// The target is "vercel" or the empty name, which stands for it.
[[nodiscard]] bool isVercel(std::string_view target);

// One of "vercel", "netlify", "cloudflare", "server", "render", "railway",
// "fly", "eas"; the empty name is not one of them.
[[nodiscard]] bool isDeployTarget(std::string_view target);

// The default stage list of the target: "vercel" (or empty) has its own, every
// other name shares the second list.
[[nodiscard]] std::span<const std::string_view> defaultStages(std::string_view target);

// One to sixteen lower-case ASCII letters and nothing else.
[[nodiscard]] bool isStageName(std::string_view name);

// True when the list is an ordering of exactly the target's default stages in
// which every stage comes after all of its prerequisites.
[[nodiscard]] bool stagesOK(std::string_view target, const std::vector<std::string>& stages);

// The target's list in the kept stage file of the folder: the words after the
// first of the last line whose first word is the target and that has at least
// two words. Nothing when the file can't be read or no line matches. The list
// is not checked.
[[nodiscard]] std::optional<std::vector<std::string>> keptStages(const std::string& folder,
                                                                 std::string_view target);

// The new content of the kept stage file: the lines of the other deploy
// targets from the old content, in their order, each as its words joined by
// single spaces, then the target's line; every line ends with "\n". Lines of
// the target, of names outside the set and empty lines are dropped. `old` is
// nothing when the file couldn't be read.
[[nodiscard]] std::string keptContent(const std::optional<std::string>& old,
                                      std::string_view target,
                                      const std::vector<std::string>& stages);

}  // namespace trainhelper::deploy
