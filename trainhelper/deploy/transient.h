// The transient-error pattern of an upload log, found anywhere in a text that
// arrives in pieces.
//
// The pattern is the alternatives "Not authorized", "ECONNRESET", "ETIMEDOUT",
// "socket hang up", "EAI_AGAIN", "fetch failed" and "50[234] " (502, 503 or
// 504 followed by a space), case-insensitive by Unicode simple case folding:
// ASCII letters match either case, and besides "s" also matches U+017F (long
// s) and "k" also matches U+212A (Kelvin sign), both in UTF-8. Lines play no
// part; no alternative holds a line feed.
//
// transientScan keeps the last few bytes of each piece, so a text read in
// pieces of any sizes gives the same answer as the text read whole; its
// memory is one block and a few bytes. The search does not recurse and takes
// time linear in the text. Not thread-safe; one scan per text.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace trainhelper::deploy {

// True when the text holds a match of the transient-error pattern.
[[nodiscard]] bool transientError(std::string_view text);

class transientScan {
 public:
  // `block`: the most bytes that one piece may bring (at least 1).
  explicit transientScan(std::size_t block);

  // Where the next piece goes: `block` bytes to fill from the front.
  [[nodiscard]] std::span<char> room();
  // The first n bytes of room() hold the next piece. True once any match has
  // been seen so far; later pieces then change nothing.
  bool take(std::size_t n);
  // Copies a piece of any length through room() and take().
  bool feed(std::string_view piece);

  [[nodiscard]] bool found() const { return found_; }

 private:
  std::size_t block_;
  std::unique_ptr<char[]> buffer_;  // kept tail of earlier pieces, then room
  std::size_t kept_ = 0;            // bytes of the kept tail, right before room
  bool found_ = false;
};

}  // namespace trainhelper::deploy
