/*
 * Checks an ID by plain byte comparisons, so the result doesn't depend on the locale.
 */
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

}  // namespace

bool isID(std::string_view text) {
  // 81 is one leading digit plus up to 80 more characters.
  if (text.empty() || text.size() > 81 || !isDigit(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!isIDChar(c)) return false;
  }
  return true;
}

}  // namespace trainhelper::brain
