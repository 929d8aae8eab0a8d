// Feeds one UDP datagram to every decoder. Whatever the bytes, a decoder gives
// a value or an error, and a value it gives encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "meshproto/udp_datagrams.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> d(data, size);
  std::vector<std::uint8_t> same(data, data + size);
  if (auto p = meshproto::decodeServerProbe(d)) {
    check(meshproto::encodeServerProbe(*p) == same);
    (void)meshproto::verifyServerProbe(*p);
  }
  if (auto r = meshproto::decodeServerProbeReply(d)) {
    check(meshproto::encodeServerProbeReply(*r) == same);
    check(!meshproto::endpointOf(*r).empty());
  }
  if (auto p = meshproto::decodePeerProbe(d)) {
    check(meshproto::encodePeerProbe(*p) == same);
    (void)meshproto::verifyPeerProbe(*p);
  }
  return 0;
}
