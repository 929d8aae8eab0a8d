#include "brain/text_match.h"

#include <cstddef>

namespace trainhelper::brain {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isIDChar(char c) {
  return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
         c == '-';
}

// One of the characters of "\s" in the queue text's split.
bool isSpaceChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

bool isID(std::string_view text) {
  if (text.empty() || text.size() > 81 || !isDigit(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!isIDChar(c)) return false;
  }
  return true;
}

std::vector<std::string> splitSpace(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isSpaceChar(text[i])) {
      ++i;
      continue;
    }
    pieces.emplace_back(text.substr(start, i - start));
    while (i < text.size() && isSpaceChar(text[i])) ++i;
    start = i;
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

}  // namespace trainhelper::brain
