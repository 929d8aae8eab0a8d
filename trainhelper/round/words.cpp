/*
 * Looks up one key in line-based text and joins words with a separator.
 */
#include "round/words.h"

#include "env/split.h"

namespace trainhelper::round {

// An empty result doesn't tell an absent key from an empty value: "ids " and no such line both
// give "".
std::string field(std::string_view text, std::string_view key) {
  for (const std::string& line : splitLinesKeepEmpty(text)) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

std::string joinWords(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(words[i]);
  }
  return out;
}

}  // namespace trainhelper::round
