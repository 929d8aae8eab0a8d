// Peer lists and deltas read as the control server writes them, without a
// JSON parser: the simulated nodes read ten thousand of each per change.
// NODE texts have their keys in order (the protocol library renders them so),
// so each starts with its addresses, IPv4 first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace controlbench {

inline constexpr std::size_t kKeyHexSize = 64;
inline constexpr std::string_view kEntryHead = "{\"addrs\":[\"";
inline constexpr std::string_view kSeqField = "\"seq\":";

// The offset of an IPv4 address text in 100.64.0.0/10 (the server hands
// addresses out in order, so offsets are dense).
std::optional<std::size_t> addressIndex(std::string_view text);

// A peer delta: {"type":"peer","seq":N,"node":{"addrs":["IPV4",...],...,
// "nodeKey":"HEX",...}}. None for any other line, which goes to the parser.
struct QuickDelta {
  std::uint64_t seq = 0;
  std::string_view ipv4, keyHex;
};
std::optional<QuickDelta> quickDelta(std::string_view line);

// A set of address offsets, a bit each: adds one; false when it was there.
bool addToView(std::vector<std::uint64_t>& view, std::size_t index);

// A piece of a full list: the entries whose address it holds whole go into
// the view (`added` of them new). `rest` is where its unfinished end starts,
// to be read again with the next piece's first kEntryStraddle bytes; `bad`
// says an entry's address is none of 100.64.0.0/10.
inline constexpr std::size_t kEntryStraddle = 64;
struct EntryScan {
  std::size_t added = 0;
  std::size_t rest = 0;
  bool bad = false;
};
EntryScan scanEntries(std::string_view text, std::vector<std::uint64_t>& view);

}  // namespace controlbench
