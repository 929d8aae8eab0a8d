// The train's local rules for a red round (a round whose gate failed): which
// failure lines are new, the local decision word, whether a brain's split
// covers the round, and the guard on a brain's "pass". Pure functions over
// texts, apart from readVar, which reads one file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trainhelper::round {

struct varText {
  std::string text;
  bool found = false;
};

// The whole file with one final line feed removed; a file that is missing or
// can't be read (a folder, say) gives the empty text and found false.
[[nodiscard]] varText readVar(const std::string& path);

// A line that is empty or the summary line of one of the four own checks:
// "^GATE-EXIT (vitest|tsc|i18n|gate) |^$".
[[nodiscard]] bool isGateLine(std::string_view line);

// The failure lines of fails that base does not show: all of them (empty
// ones and repeats too) when base is empty, otherwise each new line once,
// at its first occurrence. Lines compare byte for byte.
[[nodiscard]] std::vector<std::string> added(std::string_view fails, std::string_view base);
// The lines that are not gate lines (see isGateLine), in order.
[[nodiscard]] std::vector<std::string> ownFails(const std::vector<std::string>& lines);
[[nodiscard]] bool anyNonEmpty(const std::vector<std::string>& lines);

// The local word: "regate_full", "pass", "fail_one" or "each".
[[nodiscard]] std::string redPlain(std::size_t idCount, std::string_view fails,
                                   std::string_view base, bool cut);
// The word to print once the brain's act was accepted.
[[nodiscard]] std::string redGuard(std::string_view act, std::string_view local,
                                   std::string_view fails, std::string_view base);
// Both lists non-empty, no word twice across them, and together exactly the
// IDs (counted with repetition).
[[nodiscard]] bool splitOK(const std::vector<std::string>& first,
                           const std::vector<std::string>& second,
                           const std::vector<std::string>& ids);

}  // namespace trainhelper::round
