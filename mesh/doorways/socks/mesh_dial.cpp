// The doorway's dial function on a mesh node.
#include "mesh/base/text_forms.h"
#include "mesh/doorways/socks/socks.h"
#include "mesh/serve/resolve.h"

namespace mesh {

DialFunc meshDial(meshnet::Node& node) {
  return [&node](const meshnet::Limit& limit, const std::string& host,
                 const std::string& port) -> meshproto::Result<meshnet::ConnPtr> {
    auto address = resolve(limit, node, host);
    if (!address) return std::unexpected(address.error());
    return node.dial(limit, "tcp", joinHostPort(*address, port));
  };
}

}  // namespace mesh
