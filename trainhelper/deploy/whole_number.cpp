#include "deploy/whole_number.h"

#include <charconv>

namespace trainhelper::deploy {

std::optional<std::int64_t> wholeNumber(std::string_view text) {
  // from_chars takes a "-" but no "+"; a "+" followed by another sign is no number.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace trainhelper::deploy
