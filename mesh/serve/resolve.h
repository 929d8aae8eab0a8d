// A peer's name, or an IP literal, to a mesh address.
#pragma once

#include <functional>
#include <memory>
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

// A doorway's HOST and PORT to the address to dial ("IP:PORT"), as
// meshnet::DoorSettings::address takes it. The node owns the doorway, which
// holds this function: it keeps a weak pointer, so that the two do not hold
// each other.
std::function<meshproto::Result<std::string>(const std::string& host, const std::string& port)>
doorTargetResolver(std::weak_ptr<meshnet::Node> node);

}  // namespace mesh
