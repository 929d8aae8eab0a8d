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

struct Store {
  std::vector<std::unique_ptr<Block>> blocks;
  std::size_t usedInLast = kBlockValues;

  ~Store() { clear(); }

  V* at(std::size_t block, std::size_t i) {
    return std::launder(reinterpret_cast<V*>(blocks[block]->bytes) + i);
  }

  void clear() {
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      std::size_t used = b + 1 == blocks.size() ? usedInLast : kBlockValues;
      for (std::size_t i = 0; i < used; ++i) at(b, i)->~V();
    }
    blocks.clear();
    usedInLast = kBlockValues;
  }
};

Store& store() {
  static Store s;
  return s;
}

}  // namespace

V* arena::make() {
  Store& s = store();
  if (s.usedInLast == kBlockValues) {
    s.blocks.push_back(std::make_unique_for_overwrite<Block>());
    s.usedInLast = 0;
  }
  void* place = s.blocks.back()->bytes + s.usedInLast * sizeof(V);
  ++s.usedInLast;
  return ::new (place) V();
}

void resetValues() {
  store().clear();
}

}  // namespace trainhelper::jsjson
