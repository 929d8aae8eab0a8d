// Cutting text into lines and words. Each caller's rule is its own function,
// named after what it cuts at and what it keeps, because the helper's texts
// differ on exactly that: the files of a round folder drop empty lines and a
// carriage return, a gate's failure lines keep every line as it is, decision
// lines and stage lists are words between spaces, tabs and line feeds, and
// the queue text is cut at the white space of the brain's pattern.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trainhelper {

// Cut at every line feed and nothing else; every piece is kept, empty ones
// too, and the piece after the last line feed counts: "" is one empty line,
// "a\n" is "a" and "". Carriage returns stay in their lines.
[[nodiscard]] std::vector<std::string> splitLinesKeepEmpty(std::string_view text);

// Cut at every line feed; one carriage return at the end of each piece is
// removed, then empty pieces are dropped. Nothing else is trimmed.
[[nodiscard]] std::vector<std::string> splitLinesDropEmptyStripCR(std::string_view text);

// The words between runs of spaces, tabs and line feeds ("[ \t\n]+"), empty
// words dropped. Carriage returns, form feeds and vertical tabs stay inside
// the words.
[[nodiscard]] std::vector<std::string> splitWordsSpaceTabLF(std::string_view text);

// The pieces between runs of space, tab, line feed, form feed and carriage
// return (not vertical tab), as a regular-expression split gives them: a
// separator at either end leaves an empty piece there, and the empty text is
// one empty piece.
[[nodiscard]] std::vector<std::string> splitSpaceRunsKeepEnds(std::string_view text);

}  // namespace trainhelper
