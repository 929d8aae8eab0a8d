// A connection whose reads first drain bytes already buffered from it.
#pragma once

#include <string>

#include "meshnet/conn.h"

namespace mesh {

// Wraps c (not owned; it must outlive the result) so that reads give
// `buffered` first, then c's bytes. closeWrite() closes c's sending
// direction when c is one of the computer's own sockets (socket_conn.h) and
// otherwise does nothing and succeeds; writes, close, the addresses and the
// deadlines go straight to c. The result is a PollableConn.
meshnet::ConnPtr bufConn(std::string buffered, meshnet::Conn& c);
// The same around a connection that the result owns (and destroys).
meshnet::ConnPtr bufConn(std::string buffered, meshnet::ConnPtr c);

}  // namespace mesh
