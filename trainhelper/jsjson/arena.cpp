#include "jsjson/arena.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace trainhelper::jsjson {

namespace {

// The first block is small, for the few values of one command; the blocks
// after it are 2 MiB, aligned so that the kernel can back each with one huge
// page when many values are made.
constexpr std::size_t kFirstBlockBytes = 512 * sizeof(V);
constexpr std::size_t kBigBlockBytes = std::size_t{2} << 20;

struct Block {
  unsigned char* bytes;
  std::size_t values;
};

Block newBlock(bool first) {
  if (first) {
    auto* bytes = static_cast<unsigned char*>(
        ::operator new (kFirstBlockBytes, std::align_val_t{alignof(V)}));
    return {bytes, kFirstBlockBytes / sizeof(V)};
  }
  void* bytes = std::aligned_alloc(kBigBlockBytes, kBigBlockBytes);
  if (bytes == nullptr) throw std::bad_alloc();
  (void)madvise(bytes, kBigBlockBytes, MADV_HUGEPAGE);  // only advice; fine if refused
  return {static_cast<unsigned char*>(bytes), kBigBlockBytes / sizeof(V)};
}

// Emptying the store keeps its blocks for the values made next, so a loop
// that makes and drops values does not map and fault in fresh pages each time.
// Blocks are never given back.
struct Store {
  std::vector<Block> blocks;
  std::size_t current = 0;  // the block being filled; blocks after it are empty

  void clear() {
    if (blocks.empty()) return;
    for (std::size_t b = 0; b <= current; ++b) {
      unsigned char* bytes = blocks[b].bytes;
      std::size_t used = b == current
                             ? static_cast<std::size_t>(arena::room.next - bytes) / sizeof(V)
                             : blocks[b].values;
      V* values = std::launder(reinterpret_cast<V*>(bytes));
      for (std::size_t i = 0; i < used; ++i) values[i].~V();
    }
    current = 0;
    arena::room = {blocks[0].bytes, blocks[0].bytes + blocks[0].values * sizeof(V)};
  }
};

// Never destroyed: values stay usable until the very end of the process, also
// from destructors of other static objects, and the process does not spend
// its exit freeing them one by one.
Store& store() {
  static Store* s = new Store;
  return *s;
}

}  // namespace

constinit arena::Room arena::room;

void* arena::nextBlock() {
  Store& s = store();
  if (!s.blocks.empty()) ++s.current;
  if (s.current == s.blocks.size()) s.blocks.push_back(newBlock(s.blocks.empty()));
  const Block& b = s.blocks[s.current];
  room = {b.bytes + sizeof(V), b.bytes + b.values * sizeof(V)};
  return b.bytes;
}

void resetValues() {
  store().clear();
}

}  // namespace trainhelper::jsjson
