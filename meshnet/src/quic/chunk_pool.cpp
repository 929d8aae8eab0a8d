#include "chunk_pool.h"

#include <mutex>
#include <vector>

namespace meshnet::quic {

namespace {

// Chunks kept for reuse, all streams of the process together. Under the
// address sanitizer none is kept, so that a use after the end of a chunk's
// life is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kPoolMax = 0;
#else
constexpr std::size_t kPoolMax = 32;
#endif

struct Pool {
  Pool() { free.reserve(kPoolMax); }
  std::mutex mu;
  std::vector<std::uint8_t*> free;
};

Pool& pool() {
  // Never destroyed: streams of other threads may end after static
  // destructors ran.
  static auto* p = new Pool;
  return *p;
}

}  // namespace

void ChunkFree::operator()(std::uint8_t* p) const noexcept {
  if (cap == kChunkSize) {
    auto& pl = pool();
    std::lock_guard lock(pl.mu);
    if (pl.free.size() < kPoolMax) {
      pl.free.push_back(p);
      return;
    }
  }
  delete[] p;
}

Chunk newChunk(std::size_t cap) {
  std::uint8_t* p = nullptr;
  if (cap == kChunkSize) {
    auto& pl = pool();
    std::lock_guard lock(pl.mu);
    if (!pl.free.empty()) {
      p = pl.free.back();
      pl.free.pop_back();
    }
  }
  if (!p) p = new std::uint8_t[cap];
  Chunk c;
  c.data = std::unique_ptr<std::uint8_t[], ChunkFree>(p, ChunkFree{cap});
  c.cap = cap;
  return c;
}

}  // namespace meshnet::quic
