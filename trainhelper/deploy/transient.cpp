#include "deploy/transient.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace trainhelper::deploy {
namespace {

// The alternatives in lower case; '#' stands for one of "2", "3", "4".
//
// The fast scan looks first for a literal's probe: three of its characters
// at fixed distances, counted from its character `anchor`. Every character
// from there to the last probe has a width of one byte (no "s", no "k"), so
// the distances hold in bytes too. Probes are spread over the literal so
// that they are rare in ordinary logs.
struct literal {
  std::string_view text;
  std::size_t anchor;
  std::array<std::size_t, 3> probe;
};
constexpr std::array<literal, 7> kLiterals = {{
    {"not authorized", 0, {0, 7, 11}},  // n, h, z
    {"econnreset", 0, {0, 3, 4}},       // e, n, n
    {"etimedout", 0, {0, 5, 7}},        // e, d, u
    {"socket hang up", 6, {0, 4, 6}},   // " ", g, u
    {"eai_again", 0, {0, 3, 5}},        // e, _, g
    {"fetch failed", 0, {0, 5, 9}},     // f, " ", l
    {"50# ", 0, {0, 1, 3}},             // 5, 0, " "
}};

// UTF-8 of the two non-ASCII characters that fold to ASCII letters.
constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F, folds with "s"
constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, folds with "k"

constexpr std::size_t widest(char c) {
  if (c == 's') return kLongS.size();
  if (c == 'k') return kKelvin.size();
  return 1;
}

// Byte lengths that the first `n` characters of a literal can take in a text.
constexpr std::size_t shortestPrefix(std::size_t n) {
  return n;
}
constexpr std::size_t longestPrefix(std::string_view text, std::size_t n) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n && i < text.size(); ++i) bytes += widest(text[i]);
  return bytes;
}

// Bytes from a literal's anchor to just past its last probe.
constexpr std::size_t probeSpan(const literal& lit) {
  return lit.probe.back() + 1;
}

constexpr bool probesValid = [] {
  for (const literal& lit : kLiterals) {
    if (lit.anchor + probeSpan(lit) > lit.text.size()) return false;
    for (std::size_t i = lit.anchor; i < lit.anchor + probeSpan(lit); ++i) {
      if (widest(lit.text[i]) != 1) return false;
    }
    for (std::size_t d : lit.probe) {
      if (lit.text[lit.anchor + d] == '#') return false;
    }
    if (!std::ranges::is_sorted(lit.probe)) return false;
  }
  return true;
}();
static_assert(probesValid, "probes: in order, over characters of one byte, no class");

constexpr std::size_t kWidestProbe = [] {
  std::size_t most = 0;
  for (const literal& lit : kLiterals) most = std::max(most, probeSpan(lit));
  return most;
}();

// The most bytes one match can span; a scan of pieces keeps one byte fewer
// of each piece, so that every match lies whole in some scanned region.
constexpr std::size_t kLongestMatch = [] {
  std::size_t most = 0;
  for (const literal& lit : kLiterals) {
    most = std::max(most, longestPrefix(lit.text, lit.text.size()));
  }
  return most;
}();
constexpr std::size_t kKeep = kLongestMatch - 1;

constexpr unsigned char folded(unsigned char b) {
  return b | 0x20;
}
constexpr bool isLetter(unsigned char b) {
  return folded(b) >= 'a' && folded(b) <= 'z';
}

// Whether `c` of a literal matches `b` of the text, for characters of one byte.
constexpr bool sameByte(char c, unsigned char b) {
  if (c == '#') return b >= '2' && b <= '4';
  if (isLetter(static_cast<unsigned char>(c))) return isLetter(b) && folded(b) == c;
  return b == static_cast<unsigned char>(c);
}

// Whether the literal matches the text from `at` on, within [.., end).
bool matchAt(std::string_view lit, const unsigned char* at, const unsigned char* end) {
  for (char c : lit) {
    if (at == end) return false;
    if (sameByte(c, *at)) {
      ++at;
      continue;
    }
    std::string_view other = c == 's' ? kLongS : c == 'k' ? kKelvin : std::string_view();
    if (other.empty() || static_cast<std::size_t>(end - at) < other.size() ||
        std::memcmp(at, other.data(), other.size()) != 0) {
      return false;
    }
    at += other.size();
  }
  return true;
}

// Whether the literal, with its anchor character at `at`, matches within
// [begin, end): the characters before the anchor take one of several widths.
bool matchAround(const literal& lit, const unsigned char* begin, const unsigned char* at,
                 const unsigned char* end) {
  const std::size_t longest = longestPrefix(lit.text, lit.anchor);
  for (std::size_t back = shortestPrefix(lit.anchor); back <= longest; ++back) {
    if (static_cast<std::size_t>(at - begin) < back) break;
    if (matchAt(lit.text, at - back, end)) return true;
  }
  return false;
}

bool probesAt(const literal& lit, const unsigned char* at) {
  return std::ranges::all_of(
      lit.probe, [&](std::size_t d) { return sameByte(lit.text[lit.anchor + d], at[d]); });
}

// A match whose anchor character is at one of [from, to), one position at a time.
bool scanScalar(const unsigned char* begin, const unsigned char* from, const unsigned char* to,
                const unsigned char* end) {
  for (const unsigned char* at = from; at < to; ++at) {
    for (const literal& lit : kLiterals) {
      if (static_cast<std::size_t>(end - at) >= probeSpan(lit) && probesAt(lit, at) &&
          matchAround(lit, begin, at, end)) {
        return true;
      }
    }
  }
  return false;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__))

// W positions at once with the compiler's vector types; W = 16 is the
// baseline vector width, W = 32 is taken on processors with AVX2.
template <std::size_t W>
struct vectorOf;
template <>
struct vectorOf<16> {
  typedef unsigned char type __attribute__((vector_size(16)));
};
template <>
struct vectorOf<32> {
  typedef unsigned char type __attribute__((vector_size(32)));
};
template <std::size_t W>
using bytes = typename vectorOf<W>::type;

// The probes' bytes as the vector scan compares them: text bytes with bit
// 0x20 set, which brings both cases of a letter together. Other bytes that
// land on the same values only make candidates, which scanScalar decides.
constexpr auto kProbeBytes = [] {
  std::array<std::array<unsigned char, 3>, kLiterals.size()> out{};
  for (std::size_t k = 0; k < kLiterals.size(); ++k) {
    for (std::size_t i = 0; i < 3; ++i) {
      const literal& lit = kLiterals[k];
      out[k][i] = folded(static_cast<unsigned char>(lit.text[lit.anchor + lit.probe[i]]));
    }
  }
  return out;
}();

// Each step compares W positions and, when some position is a candidate,
// decides those positions one by one. Vectors go by reference to helpers:
// passing them by value to a function of the baseline target would change
// the calling convention for W = 32.
template <std::size_t W, class M>
[[gnu::always_inline]] inline bool candidates(const M& any, const unsigned char* begin,
                                              const unsigned char* at, const unsigned char* end) {
  static_assert(sizeof(M) == W);
  std::array<std::uint64_t, W / 8> words;
  std::memcpy(words.data(), &any, W);
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (std::uint64_t bits = words[w]; bits != 0;) {
      const auto byte = static_cast<std::size_t>(__builtin_ctzll(bits)) / 8;
      bits &= ~(0xFFull << (byte * 8));
      const unsigned char* cand = at + w * 8 + byte;
      if (scanScalar(begin, cand, cand + 1, end)) return true;
    }
  }
  return false;
}

template <std::size_t W>
[[gnu::always_inline]] inline bool scanWide(const unsigned char* begin, const unsigned char* end) {
  const unsigned char* at = begin;
  for (; end - at >= static_cast<std::ptrdiff_t>(W + kWidestProbe - 1); at += W) {
    bytes<W> text[kWidestProbe];
#pragma GCC unroll 16
    for (std::size_t d = 0; d < kWidestProbe; ++d) {
      std::memcpy(&text[d], at + d, W);
      text[d] |= static_cast<unsigned char>(0x20);
    }
    using mask = decltype(text[0] == text[0]);
    mask any{};
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kLiterals.size(); ++k) {
      mask hit = ~mask{};
#pragma GCC unroll 4
      for (std::size_t i = 0; i < 3; ++i) hit &= text[kLiterals[k].probe[i]] == kProbeBytes[k][i];
      any |= hit;
    }
    if (candidates<W>(any, begin, at, end)) return true;
  }
  return scanScalar(begin, at, end, end);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] bool scanAvx2(const unsigned char* begin, const unsigned char* end) {
  return scanWide<32>(begin, end);
}
#endif

bool scanRegion(const unsigned char* begin, const unsigned char* end) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return scanAvx2(begin, end);
#endif
  return scanWide<16>(begin, end);
}

#else

bool scanRegion(const unsigned char* begin, const unsigned char* end) {
  return scanScalar(begin, begin, end, end);
}

#endif

}  // namespace

bool transientError(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  return scanRegion(begin, begin + text.size());
}

transientScan::transientScan(std::size_t block)
    : block_(std::max<std::size_t>(block, 1)),
      buffer_(std::make_unique_for_overwrite<char[]>(kKeep + block_)) {}

std::span<char> transientScan::room() {
  return {buffer_.get() + kKeep, block_};
}

bool transientScan::take(std::size_t n) {
  if (found_) return true;
  n = std::min(n, block_);
  const auto* region = reinterpret_cast<const unsigned char*>(buffer_.get() + kKeep - kept_);
  const std::size_t size = kept_ + n;
  if (scanRegion(region, region + size)) {
    found_ = true;
    return true;
  }
  const std::size_t keep = std::min(kKeep, size);
  std::memmove(buffer_.get() + kKeep - keep, region + size - keep, keep);
  kept_ = keep;
  return false;
}

bool transientScan::feed(std::string_view piece) {
  while (!piece.empty() && !found_) {
    const std::size_t n = std::min(piece.size(), block_);
    std::memcpy(room().data(), piece.data(), n);
    take(n);
    piece.remove_prefix(n);
  }
  return found_;
}

}  // namespace trainhelper::deploy
