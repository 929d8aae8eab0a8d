// Carrying bytes between two connections, both directions, with half-close.
#pragma once

#include <cstddef>

#include "meshnet/conn.h"

namespace mesh {

// Size of the buffer a copying direction uses while data flows.
inline constexpr std::size_t kCopyBuffer = 64 << 10;

// Copies a→b and b→a at the same time (one direction on a thread of its own)
// and returns when both directions have ended. A direction ends when its
// source reports the end of the stream or a read or a write fails (the error
// is dropped); it then closes its destination's sending direction alone, so
// that the other end sees the end of the stream while the opposite direction
// goes on. Closes neither connection: the caller does, on its way out.
//
// The copying threads run at a lower scheduling priority (niceness 10) than
// the rest of the process. An idle direction holds no large buffer: it waits for readability
// (PollableConn) or reads into a small one until data flows.
void pipe(meshnet::Conn& a, meshnet::Conn& b);

// One direction of pipe(): copies src to dst until the end or a failure,
// then closes dst's sending direction.
void copyDirection(meshnet::Conn& src, meshnet::Conn& dst);

}  // namespace mesh
