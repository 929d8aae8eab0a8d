#include "round/words.h"

namespace trainhelper::round {

std::string field(std::string_view text, std::string_view key) {
  while (true) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      return std::string(line.substr(key.size() + 1));
    }
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  auto isSep = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSep(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSep(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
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
