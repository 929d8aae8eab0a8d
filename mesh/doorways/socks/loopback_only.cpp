// The check of a doorway's listen address.
#include "mesh/base/text_forms.h"
#include "mesh/doorways/socks/ip_text.h"
#include "mesh/doorways/socks/socks.h"
#include "meshproto/address_text.h"

namespace mesh {

meshproto::Result<> loopbackOnly(const std::string& address, const std::string& setting,
                                 const std::string& doorway) {
  auto hp = splitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  if (auto port = meshproto::parsePort(hp->port); !port) {
    return meshproto::fail(setting + " " + address + ": " + port.error().message);
  }
  if (hp->host == "localhost") return {};
  if (auto ip = socks::parseIP(hp->host); ip && socks::isLoopback(*ip)) return {};
  return meshproto::fail(doorway + " listens on loopback only, not " + quote(hp->host));
}

meshproto::Result<> loopbackOnly(const std::string& address) {
  return loopbackOnly(address, "--socks", "the SOCKS doorway");
}

}  // namespace mesh
