// Carrying bytes between two connections, both directions, with half-close.
#pragma once

#include <memory>
#include <string>

#include "meshnet/conn.h"

namespace mesh {

// Copies a→b and b→a on two threads with 64 KiB buffers. When one side's
// reading ends, the other side's sending direction is closed (half-close);
// returns when both directions have ended or one failed. Closes neither
// connection: the caller does, on its way out.
void pipe(meshnet::Conn& a, meshnet::Conn& b);

}  // namespace mesh
