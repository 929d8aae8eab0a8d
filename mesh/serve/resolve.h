// A peer's name, or an IP literal, to a mesh address.
#pragma once

#include <string>

#include "meshnet/limit.h"
#include "meshnet/node.h"
#include "meshproto/result.h"

namespace mesh {

// An IP literal comes back unchanged; a name is looked up among the peers of
// the network status (host name in any case, full DNS name with or without
// the final dot, first label). Error: "no computer named %q on this network".
meshproto::Result<std::string> resolve(const meshnet::Limit& limit, meshnet::Node& node,
                                       const std::string& name);

}  // namespace mesh
