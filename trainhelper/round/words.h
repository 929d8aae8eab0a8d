// Reading decision lines back: a key's value; and words joined again. The
// lines and words themselves are cut by env/split.h.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trainhelper::round {

// The rest of the first line (lines cut at line feeds only) that begins with
// key and one space; the empty text when no line does.
[[nodiscard]] std::string field(std::string_view text, std::string_view key);

// The texts joined by sep.
[[nodiscard]] std::string joinWords(const std::vector<std::string>& words, std::string_view sep);

}  // namespace trainhelper::round
