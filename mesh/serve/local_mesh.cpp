// The local socket's view of a mesh node.
#include <algorithm>

#include "mesh/serve/resolve.h"
#include "mesh/serve/serve_local.h"
#include "mesh/serve/status_doc.h"

namespace mesh {

LocalMesh localMesh(std::shared_ptr<meshnet::Node> node) {
  LocalMesh m;
  m.status = [node](const meshnet::Limit& limit) { return mesh::status(limit, *node); };
  m.resolve = [node](const meshnet::Limit& limit, const std::string& name) {
    return mesh::resolve(limit, *node, name);
  };
  m.dial = [node](const meshnet::Limit& limit, const std::string& addr) {
    return node->dial(limit, "tcp", addr);
  };
  m.ping = [node](const meshnet::Limit& limit, const std::string& addr) {
    return node->ping(limit, addr);
  };
  m.netcheck = [node](const meshnet::Limit& limit) { return node->netcheck(limit); };
  m.nameOf = [node](const meshnet::Limit& limit, const std::string& addr) {
    auto st = node->status(limit);
    if (!st) return addr;
    for (const auto& p : st->peers) {
      if (std::find(p.addrs.begin(), p.addrs.end(), addr) != p.addrs.end()) return p.hostName;
    }
    if (std::find(st->self.addrs.begin(), st->self.addrs.end(), addr) != st->self.addrs.end()) {
      return st->self.hostName;
    }
    return addr;
  };
  m.bridge = [node](int fd, meshnet::ConnPtr stream, std::string early) {
    meshnet::BridgeOptions o;
    o.early = std::move(early);
    node->bridge(fd, std::move(stream), std::move(o));
  };
  return m;
}

}  // namespace mesh
