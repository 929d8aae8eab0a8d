// What the server gives each node: a host name that is a DNS label, and the
// node's two mesh addresses, worked out from its address index.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control/base/result.h"

namespace control {

// The requested name as a DNS label: lower case letters, digits and '-',
// no '-' at either end, at most 50 characters (room for a suffix); "node"
// when nothing is left.
[[nodiscard]] std::string hostLabel(std::string_view requested);
// The n-th candidate for a label: the label itself for n = 1, then
// "label-2", "label-3", ...
[[nodiscard]] std::string nameCandidate(std::string_view label, int n);
// The least n >= `from` whose candidate is not among `taken` (the names in
// use that are the label or start with "label-"), so a registration asks the
// store once however many nodes share the label.
[[nodiscard]] int freeCandidate(std::string_view label, const std::vector<std::string>& taken,
                                int from = 1);
// The bounds of the names that may be taken candidates of a label, for a
// range query: [label + "-", label + ".") in byte order, besides the label.
[[nodiscard]] std::string candidatesFrom(std::string_view label);
[[nodiscard]] std::string candidatesBefore(std::string_view label);
// name + "." + domain + ".".
[[nodiscard]] std::string dnsNameOf(std::string_view name, std::string_view domain);

// Address indexes start at 1 and skip those whose IPv4 form ends in .0 or
// .255; the first index after `index` that is usable.
[[nodiscard]] std::uint32_t nextAddressIndex(std::uint32_t index);
// Indexes above this do not fit in 100.64.0.0/10.
inline constexpr std::uint32_t kMaxAddressIndex = (1u << 22) - 2;
// 100.64.0.0 + index, as text.
[[nodiscard]] std::string ipv4ForIndex(std::uint32_t index);
// The /48 prefix's first 48 bits, then zeros, then the index in the last
// 32 bits, as canonical IPv6 text. `prefix` is the 6 raw bytes.
[[nodiscard]] std::string ipv6ForIndex(std::string_view prefix, std::uint32_t index);
// "fdXX:XXXX:XXXX::/48" of 6 raw bytes, and back.
[[nodiscard]] std::string prefixText(std::string_view prefix);
[[nodiscard]] Result<std::string> parsePrefix(std::string_view text);

}  // namespace control
