/*
 * Cuts text into strings that own their bytes, so the pieces outlive the argument. The line
 * functions look for the next line feed and shorten the view past it. The word functions share
 * splitRuns, which alternates between a piece and a run of separators; they differ in the
 * separator test and in whether empty end pieces stay.
 */
#include "env/split.h"

#include <cstddef>

namespace trainhelper {
namespace {

// The pieces between runs of characters for which isSep holds; empty pieces
// at the ends are kept when keepEnds, every empty piece is dropped otherwise.
template <typename Sep>
std::vector<std::string> splitRuns(std::string_view text, Sep isSep, bool keepEnds) {
  std::vector<std::string> pieces;
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    while (i < text.size() && !isSep(text[i])) ++i;
    // Only the first piece can be empty here, as later rounds start on a non-separator: " a" with
    // keepEnds gives "" and "a".
    if (keepEnds || i > start) pieces.emplace_back(text.substr(start, i - start));
    if (i == text.size()) return pieces;
    while (i < text.size() && isSep(text[i])) ++i;
    if (i == text.size()) {
      // The text ended in separators, so "a " gives "a" and then this empty piece.
      if (keepEnds) pieces.emplace_back();
      return pieces;
    }
  }
}

}  // namespace

std::vector<std::string> splitLinesKeepEmpty(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string> splitLinesDropEmptyStripCR(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    // Stripped before the empty test, so that a line holding only a carriage return is dropped
    // too.
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string> splitWordsSpaceTabLF(std::string_view text) {
  return splitRuns(
      text, [](char c) { return c == ' ' || c == '\t' || c == '\n'; }, false);
}

std::vector<std::string> splitSpaceRunsKeepEnds(std::string_view text) {
  return splitRuns(
      text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; },
      true);
}

}  // namespace trainhelper
