// Carrying bytes between two connections, both directions, with half-close.
#pragma once

#include <cstddef>
#include <functional>

#include "mesh/serve/workers.h"
#include "meshnet/conn.h"

namespace mesh {

// Size of the buffer a copying direction uses while data flows.
inline constexpr std::size_t kCopyBuffer = 64 << 10;

// Copies a→b and b→a at the same time, each direction on a worker of `pool`,
// and returns at once. A direction ends when its source reports the end of
// the stream or a read or a write fails (the error is dropped); it then
// closes its destination's sending direction alone, so that the other end
// sees the end of the stream while the opposite direction goes on. When both
// directions have ended, the worker that ended last runs `done`, then closes
// b and a, in this order.
//
// When the pool has no two workers free, nothing is copied: `done` runs at
// once on the calling thread, b and a are closed, and the result is false.
// Either way the connections are the carrier's from the call on.
//
// An idle direction holds no large buffer: it waits for readability
// (PollableConn) or reads into a small one until data flows.
bool carry(meshnet::ConnPtr a, meshnet::ConnPtr b, std::move_only_function<void()> done = {},
           WorkerPool& pool = copyingWorkers());

// One direction of carry(): copies src to dst until the end or a failure,
// then closes dst's sending direction.
void copyDirection(meshnet::Conn& src, meshnet::Conn& dst);

}  // namespace mesh
