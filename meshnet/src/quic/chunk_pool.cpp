#include "chunk_pool.h"

#include <mutex>
#include <vector>

namespace meshnet::quic {

namespace {

// Chunks kept for reuse, all streams of the process together: 2 MiB of
// each common size at most. Under the address sanitizer none is kept, so
// that a use after the end of a chunk's life is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kPoolBytes = 0;
#else
constexpr std::size_t kPoolBytes = 2u << 20;
#endif

struct FreeList {
  explicit FreeList(std::size_t size) { free.reserve(kPoolBytes / size); }
  std::mutex mu;
  std::vector<std::uint8_t*> free;
};

// The free list for chunks of cap bytes; null for other sizes.
FreeList* listFor(std::size_t cap) {
  // Never destroyed: streams of other threads may end after static
  // destructors ran.
  static auto* tx = new FreeList(kChunkSize);
  static auto* rx = new FreeList(kRxChunkSize);
  if (cap == kChunkSize) return tx;
  if (cap == kRxChunkSize) return rx;
  return nullptr;
}

}  // namespace

void ChunkFree::operator()(std::uint8_t* p) const noexcept {
  if (auto* l = listFor(cap)) {
    std::lock_guard lock(l->mu);
    if (l->free.size() < kPoolBytes / cap) {
      l->free.push_back(p);
      return;
    }
  }
  delete[] p;
}

Chunk newChunk(std::size_t cap) {
  std::uint8_t* p = nullptr;
  if (auto* l = listFor(cap)) {
    std::lock_guard lock(l->mu);
    if (!l->free.empty()) {
      p = l->free.back();
      l->free.pop_back();
    }
  }
  if (!p) p = new std::uint8_t[cap];
  Chunk c;
  c.data = std::unique_ptr<std::uint8_t[], ChunkFree>(p, ChunkFree{cap});
  c.cap = cap;
  return c;
}

}  // namespace meshnet::quic
