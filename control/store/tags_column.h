// Tags as the stores keep them: one text column of the tags joined by ","
// (a tag holds no comma), empty for none. Both stores write and read it the
// same way.
#pragma once

#include <string>
#include <vector>

namespace control {

[[nodiscard]] std::string tagsText(const std::vector<std::string>& tags);
// The tags of a column's text, sorted, without repeats.
[[nodiscard]] std::vector<std::string> tagsOf(const std::string& text);
// `tags` with `add` and then without `remove`, sorted, without repeats.
[[nodiscard]] std::vector<std::string> editedTags(std::vector<std::string> tags,
                                                  const std::vector<std::string>& add,
                                                  const std::vector<std::string>& remove);
// The change log's node id of a new access policy: no node has it.
inline constexpr const char* kPolicyChangeId = "";

}  // namespace control
