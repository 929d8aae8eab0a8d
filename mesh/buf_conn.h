// A connection whose reads first drain bytes already buffered from it.
#pragma once

#include <string>

#include "meshnet/conn.h"

namespace mesh {

// Wraps c (not owned) so that reads give `buffered` first, then c's bytes;
// writes and closes go to c.
meshnet::ConnPtr bufConn(std::string buffered, meshnet::Conn& c);

}  // namespace mesh
