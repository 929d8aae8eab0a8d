// Port forwards on the node's event loop: every stream a peer opens to a
// network port is joined to a new TCP connection from this computer to the
// forward's target, with no thread of its own. The connect does not wait
// on the loop: a target given as an IP literal (or an empty host) is
// connected from the loop, a name is looked up on a serving worker first.
// The target is tried address by address within 10 seconds ("vesk-mesh:
// PEER → TARGET: ERROR" is logged when every one fails); the connection
// has a row in theConnTable() while it is carried, and both ends are closed
// once both directions have ended (meshnet/loop.h).
#pragma once

#include <memory>
#include <string>

#include "mesh/serve/forwards.h"
#include "meshnet/node.h"

namespace mesh {

// Opens the network port; the node must be up. The weak pointer lets
// streams that come after the node is gone be dropped.
[[nodiscard]] meshproto::Result<meshnet::ListenerPtr> forwardOnLoop(
    std::weak_ptr<meshnet::Node> node, int networkPort, const ForwardTarget& target);

}  // namespace mesh
