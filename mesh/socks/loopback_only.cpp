// The check of the --socks address.
#include "mesh/socks/ip_text.h"
#include "mesh/socks/socks.h"
#include "mesh/text_forms.h"
#include "meshproto/address_text.h"

namespace mesh {

meshnet::Result<> loopbackOnly(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  if (auto port = meshproto::parsePort(hp->port); !port) {
    return meshnet::fail("--socks " + address + ": " + port.error().message);
  }
  if (hp->host == "localhost") return {};
  if (auto ip = socks::parseIP(hp->host); ip && socks::isLoopback(*ip)) return {};
  return meshnet::fail("the SOCKS doorway listens on loopback only, not " + quote(hp->host));
}

}  // namespace mesh
