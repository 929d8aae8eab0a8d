// Port forwards: every connection a peer opens to a network port is joined to
// a new TCP connection from this computer to the forward's target.
#pragma once

#include <memory>
#include <string>

#include "meshnet/conn.h"

namespace mesh {

// The accepting task of one network port: accepts until accepting fails
// (at the latest when the node is closed), then returns silently. Each
// connection is served on a serving worker (workers.h; without a free one it
// is closed at once): the target is dialled with a time limit of 10 seconds
// ("vesk-mesh: PEER → TARGET: ERROR" is logged when that fails), the
// connection gets a row in theConnTable() while it is carried (pipe.h), and
// both ends are closed when both directions have ended.
void serveForward(std::shared_ptr<meshnet::Listener> listener, std::string target);

// One forwarded connection: dialled on the calling thread, then handed to
// two copying workers.
void forwardOne(meshnet::ConnPtr c, const std::string& target, int networkPort);

}  // namespace mesh
