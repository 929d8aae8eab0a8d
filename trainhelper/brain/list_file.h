// Writing a list of texts as a file of the round folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trainhelper::brain {

// Writes the lines, each followed by one line feed, to path: whole, to
// path + ".tmp" (created with mode 0666 as the umask allows), then renamed
// over path. Gives false when any step failed; the temporary file is then
// removed and path is left as it was.
[[nodiscard]] bool writeListFile(const std::string& path,
                                 const std::vector<std::string_view>& lines);

}  // namespace trainhelper::brain
