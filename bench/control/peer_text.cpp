/*
 * Reads peer lists and deltas by matching fixed byte patterns. Full lists go through scanEntries,
 * which turns each entry's first address into an offset and sets its bit in a view the caller
 * keeps across pieces. quickDelta picks a single delta line apart without touching a view.
 */
#include "peer_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace controlbench {

std::optional<std::size_t> addressIndex(std::string_view text) {
  in_addr a{};
  // inet_pton needs a terminated string, which a view into a larger text is not.
  std::string z(text);
  if (::inet_pton(AF_INET, z.c_str(), &a) != 1) return std::nullopt;
  std::uint32_t v = ntohl(a.s_addr);
  constexpr std::uint32_t kBase = (100u << 24) | (64u << 16);
  if ((v & 0xffc00000u) != kBase) return std::nullopt;
  return v - kBase;
}

std::optional<QuickDelta> quickDelta(std::string_view line) {
  constexpr std::string_view kHead = "{\"type\":\"peer\",\"seq\":";
  constexpr std::string_view kNode = ",\"node\":{\"addrs\":[\"";
  constexpr std::string_view kKey = "\"nodeKey\":\"";
  if (!line.starts_with(kHead)) return std::nullopt;
  QuickDelta d;
  const char* p = line.data() + kHead.size();
  const char* end = line.data() + line.size();
  auto [after, ec] = std::from_chars(p, end, d.seq);
  if (ec != std::errc()) return std::nullopt;
  std::string_view rest(after, static_cast<std::size_t>(end - after));
  if (!rest.starts_with(kNode)) return std::nullopt;
  rest.remove_prefix(kNode.size());
  auto quote = rest.find('"');
  auto key = rest.find(kKey);
  if (quote == std::string_view::npos || key == std::string_view::npos) return std::nullopt;
  // Both fields point into `line`, so they hold only as long as its buffer does.
  d.ipv4 = rest.substr(0, quote);
  d.keyHex = rest.substr(key + kKey.size(), kKeyHexSize);
  // substr clips at the end of the line, so a key cut short shows up here as a smaller size.
  if (d.keyHex.size() != kKeyHexSize) return std::nullopt;
  return d;
}

bool addToView(std::vector<std::uint64_t>& view, std::size_t index) {
  std::size_t word = index / 64;
  // Index 130 needs word 2, bit 2; at least doubling keeps regrowth rare as offsets climb.
  if (word >= view.size()) view.resize(std::max(word + 1, view.size() * 2), 0);
  std::uint64_t bit = std::uint64_t{1} << (index % 64);
  if ((view[word] & bit) != 0) return false;
  view[word] |= bit;
  return true;
}

EntryScan scanEntries(std::string_view text, std::vector<std::uint64_t>& view) {
  EntryScan r;
  for (std::size_t pos = 0;;) {
    std::size_t at = text.find(kEntryHead, pos);
    if (at == std::string_view::npos) {
      std::size_t tail = kEntryHead.size() - 1;  // a head cut short
      r.rest = std::max(pos, text.size() > tail ? text.size() - tail : 0);
      return r;
    }
    std::size_t start = at + kEntryHead.size();
    std::size_t end = text.find('"', start);
    if (end == std::string_view::npos) {
      // Back to the head, so the next read sees this entry whole.
      r.rest = at;
      return r;
    }
    auto index = addressIndex(text.substr(start, end - start));
    if (!index) {
      r.bad = true;
      return r;
    }
    if (addToView(view, *index)) ++r.added;
    pos = end;
  }
}

}  // namespace controlbench
