/*
 * Sorts the failure lines of a red round into old and new and turns the result into a decision
 * word. Both deciders share one path: added drops what the base already shows, then ownFails drops
 * gate lines. redPlain derives the local word from that, and redGuard takes this word as its local
 * argument and filters the same texts again to judge a "pass" act. splitOK stands apart and
 * compares ID lists only.
 */
#include "round/red_rules.h"

#include <algorithm>
#include <unordered_set>

#include "env/files.h"
#include "env/split.h"
#include "round/words.h"

namespace trainhelper::round {
namespace {

constexpr std::string_view kSummary = "GATE-EXIT ";

}  // namespace

varText readVar(const std::string& path) {
  auto content = readFile(path);
  if (!content) return {};
  varText v{std::move(*content), true};
  if (v.text.ends_with('\n')) v.text.pop_back();
  return v;
}

bool isGateLine(std::string_view line) {
  if (line.empty()) return true;
  if (!line.starts_with(kSummary)) return false;
  line.remove_prefix(kSummary.size());
  for (std::string_view check : {"vitest", "tsc", "i18n", "gate"}) {
    // The size test keeps the index in range and makes the space compulsory: "GATE-EXIT tsc 2" is
    // a gate line, while "GATE-EXIT tsc" and "GATE-EXIT tscx 2" are not.
    if (line.size() > check.size() && line.starts_with(check) && line[check.size()] == ' ') {
      return true;
    }
  }
  return false;
}

std::vector<std::string> added(std::string_view fails, std::string_view base) {
  std::vector<std::string> failLines = splitLinesKeepEmpty(fails);
  if (base.empty()) return failLines;
  std::vector<std::string> baseLines = splitLinesKeepEmpty(base);
  std::unordered_set<std::string_view> seen(baseLines.begin(), baseLines.end());
  std::vector<std::string> out;
  for (std::string& line : failLines) {
    // One insert tests against the base and against earlier new lines. The set holds views into
    // failLines, so the line is copied out; moving it would change text the set still compares
    // with.
    if (seen.insert(line).second) out.push_back(line);
  }
  return out;
}

std::vector<std::string> ownFails(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (!isGateLine(line)) out.push_back(line);
  }
  return out;
}

bool anyNonEmpty(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); });
}

// With an empty base nothing can be called old, so the word is never "pass" or "regate_full". The
// cut test comes first because it is stricter than a plain pass: with base "a" and fails "a" plus
// "GATE-EXIT tsc 2", a cut round gives "regate_full", an uncut one "fail_one" or "each".
std::string redPlain(std::size_t idCount, std::string_view fails, std::string_view base, bool cut) {
  std::vector<std::string> fresh = added(fails, base);
  if (!base.empty()) {
    if (cut && ownFails(fresh).empty()) return "regate_full";
    if (!anyNonEmpty(fresh)) return "pass";
  }
  return idCount == 1 ? "fail_one" : "each";
}

std::string redGuard(std::string_view act, std::string_view local, std::string_view fails,
                     std::string_view base) {
  if (act == "fail_one" && local == "pass") return "pass";
  if (act != "pass") return std::string(act);
  if (local == "pass") return "pass";
  // A "pass" act against a differing local word stands only if no summary line of a check outside
  // the four is new and fails names at least one concrete line, old or new. A new "GATE-EXIT lint
  // 1" therefore brings back the local word.
  std::vector<std::string> own = ownFails(added(fails, base));
  bool newSummary = std::any_of(own.begin(), own.end(),
                                [](const std::string& l) { return l.starts_with(kSummary); });
  std::vector<std::string> failLines = splitLinesKeepEmpty(fails);
  bool concrete = std::any_of(failLines.begin(), failLines.end(), [](const std::string& l) {
    return !l.empty() && !l.starts_with(kSummary);
  });
  return !newSummary && concrete ? std::string("pass") : std::string(local);
}

bool splitOK(const std::vector<std::string>& first, const std::vector<std::string>& second,
             const std::vector<std::string>& ids) {
  if (first.empty() || second.empty()) return false;
  std::vector<std::string> both(first);
  both.insert(both.end(), second.begin(), second.end());
  std::vector<std::string> sortedIDs(ids);
  std::sort(both.begin(), both.end());
  std::sort(sortedIDs.begin(), sortedIDs.end());
  if (both != sortedIDs) return false;
  // Equality alone would let a repeated ID through: {a} and {a} match the IDs {a, a}, yet the
  // split is refused. The sort above puts equal words side by side for this test.
  return std::adjacent_find(both.begin(), both.end()) == both.end();
}

}  // namespace trainhelper::round
