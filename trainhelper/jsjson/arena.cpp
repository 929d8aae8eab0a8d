#include "jsjson/arena.h"

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace trainhelper::jsjson {

namespace {

// Values are placed in blocks of fixed size; a block is never moved, so
// references stay valid until the whole store is emptied.
constexpr std::size_t kBlockValues = 4096;

struct Block {
  alignas(V) unsigned char bytes[kBlockValues * sizeof(V)];
};

// Emptying the store keeps its blocks for the values made next, so a loop
// that makes and drops values does not map and fault in fresh pages each time.
struct Store {
  std::vector<std::unique_ptr<Block>> blocks;
  std::size_t current = 0;  // the block being filled; blocks after it are empty
  std::size_t usedInCurrent = 0;

  ~Store() { clear(); }

  V* at(std::size_t block, std::size_t i) {
    return std::launder(reinterpret_cast<V*>(blocks[block]->bytes) + i);
  }

  void* next() {
    if (blocks.empty()) blocks.push_back(std::make_unique_for_overwrite<Block>());
    if (usedInCurrent == kBlockValues) {
      ++current;
      usedInCurrent = 0;
      if (current == blocks.size()) blocks.push_back(std::make_unique_for_overwrite<Block>());
    }
    return blocks[current]->bytes + usedInCurrent++ * sizeof(V);
  }

  void clear() {
    for (std::size_t b = 0; b < blocks.size() && b <= current; ++b) {
      std::size_t used = b == current ? usedInCurrent : kBlockValues;
      for (std::size_t i = 0; i < used; ++i) at(b, i)->~V();
    }
    current = 0;
    usedInCurrent = 0;
  }
};

Store& store() {
  static Store s;
  return s;
}

}  // namespace

V* arena::make() { return ::new (store().next()) V(); }

void resetValues() {
  store().clear();
}

}  // namespace trainhelper::jsjson
