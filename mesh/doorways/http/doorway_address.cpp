// The check of VESK_MESH_HTTP_PROXY's address.
#include "mesh/doorways/http/http_doorway.h"

namespace mesh {

meshproto::Result<> httpDoorwayAddress(const std::string& address) {
  return loopbackOnly(address, "VESK_MESH_HTTP_PROXY", "the HTTP doorway");
}

}  // namespace mesh
