/*
 * Turns a tag list into one comma-joined text and back, and applies edits to a list. tagsText
 * joins in the order given, while tagsOf and editedTags both end in sortUnique.
 */
#include "control/store/tags_column.h"

#include <algorithm>

namespace control {

namespace {

// The sort must come first, since std::unique drops only neighbouring repeats.
void sortUnique(std::vector<std::string>& tags) {
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
}

}  // namespace

std::string tagsText(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& t : tags) {
    if (!out.empty()) out.push_back(',');
    out += t;
  }
  return out;
}

std::vector<std::string> tagsOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    // Empty pieces are skipped: "b,,a," gives "b" and "a", then sorts to "a", "b".
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  sortUnique(out);
  return out;
}

std::vector<std::string> editedTags(std::vector<std::string> tags,
                                    const std::vector<std::string>& add,
                                    const std::vector<std::string>& remove) {
  tags.insert(tags.end(), add.begin(), add.end());
  // Runs after the insert, so a tag in both lists ends up removed.
  std::erase_if(tags, [&](const std::string& t) {
    return std::find(remove.begin(), remove.end(), t) != remove.end();
  });
  sortUnique(tags);
  return tags;
}

}  // namespace control
