// Reading decision lines back: a key's value, the lines and the words of a
// text.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trainhelper::round {

// The rest of the first line (lines cut at line feeds only) that begins with
// key and one space; the empty text when no line does.
[[nodiscard]] std::string field(std::string_view text, std::string_view key);

// Cuts at every line feed and nothing else, keeping empty pieces; the piece
// after the last line feed counts too (the empty text is one empty line).
[[nodiscard]] std::vector<std::string> splitLines(std::string_view text);

// The pieces of the text between runs of spaces, tabs and line feeds
// ("[ \t\n]+"), in order, empty pieces dropped. Carriage returns stay inside
// the words.
[[nodiscard]] std::vector<std::string> splitWords(std::string_view text);

// The texts joined by sep.
[[nodiscard]] std::string joinWords(const std::vector<std::string>& words, std::string_view sep);

}  // namespace trainhelper::round
