/*
 * Keeps the stage tables and works on stage lists, which a folder's file stores as lines that
 * start with the target. A target is first reduced to one of two families, and the default list
 * and the graph are picked by that. keptStages reads a list back without checking it, so stagesOK
 * has to be called before such a list is relied on. keptContent builds the new text of the file
 * and leaves the writing to its caller.
 */
#include "deploy/stages.h"

#include <algorithm>
#include <array>
#include <utility>

#include "env/files.h"
#include "env/split.h"
#include "round/words.h"

namespace trainhelper::deploy {
namespace {

using std::string_view_literals::operator""sv;

constexpr std::array kTargets = {"vercel"sv, "netlify"sv, "cloudflare"sv, "server"sv,
                                 "render"sv, "railway"sv, "fly"sv,        "eas"sv};

constexpr std::array kVercelStages = {"fetch"sv, "prepare"sv, "natives"sv, "settings"sv,
                                      "build"sv, "ship"sv,    "ready"sv,   "finish"sv};
constexpr std::array kOtherStages = {"fetch"sv,  "prepare"sv, "build"sv,
                                     "deploy"sv, "ready"sv,   "finish"sv};

// Stage graphs as (stage, prerequisite) pairs: the stage must come after it.
using edge = std::pair<std::string_view, std::string_view>;
// natives and settings both depend only on prepare, so they may come in either order; every other
// stage has one fixed place.
constexpr std::array kVercelGraph = {
    edge{"prepare", "fetch"}, edge{"natives", "prepare"}, edge{"settings", "prepare"},
    edge{"build", "natives"}, edge{"build", "settings"},  edge{"ship", "build"},
    edge{"ready", "ship"},    edge{"finish", "ready"},
};
// A plain chain, so the default order is the only one that passes.
constexpr std::array kOtherGraph = {
    edge{"prepare", "fetch"}, edge{"build", "prepare"}, edge{"deploy", "build"},
    edge{"ready", "deploy"},  edge{"finish", "ready"},
};

std::span<const edge> stageGraph(std::string_view target) {
  if (isVercel(target)) return kVercelGraph;
  return kOtherGraph;
}

}  // namespace

bool isVercel(std::string_view target) {
  return target.empty() || target == "vercel";
}

bool isDeployTarget(std::string_view target) {
  return std::ranges::find(kTargets, target) != kTargets.end();
}

std::span<const std::string_view> defaultStages(std::string_view target) {
  if (isVercel(target)) return kVercelStages;
  return kOtherStages;
}

bool isStageName(std::string_view name) {
  // An empty name has to be ruled out by hand, because all_of is true for no characters.
  return !name.empty() && name.size() <= 16 &&
         std::ranges::all_of(name, [](char c) { return c >= 'a' && c <= 'z'; });
}

bool stagesOK(std::string_view target, const std::vector<std::string>& stages) {
  std::span<const std::string_view> defaults = defaultStages(target);
  if (stages.size() != defaults.size()) return false;
  // Position of each name; a name seen twice fails.
  auto position = [&](std::string_view name) -> std::optional<std::size_t> {
    auto it = std::ranges::find(stages, name);
    if (it == stages.end()) return std::nullopt;
    return static_cast<std::size_t>(it - stages.begin());
  };
  // find gives the first match, so the second of two equal names at 1 and 3 reports 1, not 3, and
  // fails.
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (position(stages[i]) != i) return false;
  }
  // With equal sizes and no duplicates, finding every default name leaves no room for an unknown
  // one.
  for (std::string_view name : defaults) {
    if (!position(name)) return false;
  }
  for (const auto& [stage, before] : stageGraph(target)) {
    // The dereference needs the loop above: each name in a graph must also stand in that target's
    // default list.
    if (*position(stage) < *position(before)) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> keptStages(const std::string& folder,
                                                   std::string_view target) {
  auto content = readFile(inFolder(folder, kStageFile));
  if (!content) return std::nullopt;
  std::optional<std::vector<std::string>> kept;
  for (const std::string& piece : splitLinesKeepEmpty(*content)) {
    std::vector<std::string> words = splitWordsSpaceTabLF(piece);
    if (words.size() >= 2 && words[0] == target) {
      words.erase(words.begin());
      // No early exit, so a later line for the same target wins.
      kept = std::move(words);
    }
  }
  return kept;
}

std::string keptContent(const std::optional<std::string>& old, std::string_view target,
                        const std::vector<std::string>& stages) {
  std::string out;
  if (old) {
    for (const std::string& piece : splitLinesKeepEmpty(*old)) {
      std::vector<std::string> words = splitWordsSpaceTabLF(piece);
      if (words.empty() || !isDeployTarget(words[0]) || words[0] == target) continue;
      out += round::joinWords(words, " ");
      out += '\n';
    }
  }
  out += target;
  out += ' ';
  out += round::joinWords(stages, " ");
  out += '\n';
  return out;
}

}  // namespace trainhelper::deploy
