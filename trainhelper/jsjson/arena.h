// The process-wide store that every V lives in (see value.h).
//
// Values are placed one after another in blocks that never move; making a
// value is a pointer bump in the block being filled.
#pragma once

#include <new>

#include "jsjson/value.h"

namespace trainhelper::jsjson::arena {

// The free room of the block being filled.
struct Room {
  unsigned char* next = nullptr;
  unsigned char* end = nullptr;
};
extern constinit Room room;

// Moves on to the next block and gives the place of a value there.
void* nextBlock();

// A new value of kind null, owned by the store until resetValues().
inline V* make() {
  void* place;
  if (room.next != room.end) {
    place = room.next;
    room.next += sizeof(V);
  } else {
    place = nextBlock();
  }
  return ::new (place) V();
}

}  // namespace trainhelper::jsjson::arena
