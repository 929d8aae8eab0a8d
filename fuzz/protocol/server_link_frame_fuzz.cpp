// Feeds a server link's stream to its frame decoder in pieces whose sizes the
// first byte picks. Whatever the bytes, every frame is within bounds (a
// notice names no sender), the decoder never holds more than a frame beyond
// its last piece, and once it fails it stays failed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "meshproto/server_link.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = std::size_t{data[0]} + 1;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  meshproto::ServerLinkFrameDecoder d;
  bool failed = false;
  while (!rest.empty()) {
    auto now = rest.first(std::min(piece, rest.size()));
    rest = rest.subspan(now.size());
    d.feed(now);
    for (;;) {
      auto f = d.next();
      if (!f) {
        failed = true;
        break;
      }
      check(!failed);
      if (!*f) break;
      check((*f)->datagram.size() <= meshproto::kMaxRelayDatagram);
      if ((*f)->datagram.empty()) check((*f)->from == meshproto::PublicKey{});
    }
    check(d.buffered() <= meshproto::kServerLinkFrameHeader + meshproto::kMaxRelayDatagram + piece);
  }
  return 0;
}
