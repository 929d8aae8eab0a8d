#include "jsjson/arena.h"

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace trainhelper::jsjson {

namespace {

constexpr std::size_t kBlockValues = 4096;

struct Block {
  alignas(V) unsigned char bytes[kBlockValues * sizeof(V)];
};

// Emptying the store keeps its blocks for the values made next, so a loop
// that makes and drops values does not map and fault in fresh pages each time.
struct Store {
  std::vector<std::unique_ptr<Block>> blocks;
  std::size_t current = 0;  // the block being filled; blocks after it are empty

  void clear() {
    if (blocks.empty()) return;
    for (std::size_t b = 0; b <= current; ++b) {
      unsigned char* bytes = blocks[b]->bytes;
      std::size_t used = b == current
                             ? static_cast<std::size_t>(arena::room.next - bytes) / sizeof(V)
                             : kBlockValues;
      V* values = std::launder(reinterpret_cast<V*>(bytes));
      for (std::size_t i = 0; i < used; ++i) values[i].~V();
    }
    current = 0;
    arena::room = {blocks[0]->bytes, blocks[0]->bytes + sizeof(Block)};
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
  if (s.current == s.blocks.size()) s.blocks.push_back(std::make_unique_for_overwrite<Block>());
  unsigned char* bytes = s.blocks[s.current]->bytes;
  room = {bytes + sizeof(V), bytes + sizeof(Block)};
  return bytes;
}

void resetValues() {
  store().clear();
}

}  // namespace trainhelper::jsjson
