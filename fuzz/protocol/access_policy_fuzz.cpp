// The policy document parser on arbitrary text: it never crashes, and a
// document it takes renders to one it reads back as the same policy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "meshproto/access_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policy = meshproto::parseAccessPolicy(text);
  if (policy) {
    auto back = meshproto::parseAccessPolicy(meshproto::renderAccessPolicy(*policy));
    if (!back || *back != *policy) std::abort();
  }
  return 0;
}
