// Lookups in the generated Unicode tables.
#include <algorithm>
#include <span>

#include "mesh/base/unicode_tables.h"

namespace mesh::unicode {

namespace {

// The table must be sorted by from for the binary search. A character without an entry maps to
// itself.
char32_t mapped(std::span<const Map> table, char32_t c) {
  auto it = std::lower_bound(table.begin(), table.end(), c,
                             [](const Map& m, char32_t key) { return m.from < key; });
  return it != table.end() && it->from == c ? it->to : c;
}

}  // namespace

// Finds the first range that begins after c; the one before it is the only range that can hold c,
// provided the table is sorted and its ranges do not overlap.
bool isPrint(char32_t c) {
  std::span<const Range> table(kPrintable, kPrintableCount);
  auto it = std::upper_bound(table.begin(), table.end(), c,
                             [](char32_t key, const Range& r) { return key < r.first; });
  return it != table.begin() && c <= std::prev(it)->last;
}

char32_t toLower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  return mapped(std::span<const Map>(kLower, kLowerCount), c);
}

char32_t foldKey(char32_t c) {
  // ASCII folds to lower case without a table search.
  if (c < 0x80) return toLower(c);
  return mapped(std::span<const Map>(kFold, kFoldCount), c);
}

}  // namespace mesh::unicode
