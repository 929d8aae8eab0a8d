/*
 * Turns the host of a request into a mesh address: an IP literal is returned before any lookup,
 * and a name is compared with the node's peers. The doorway resolver wraps the same lookup, holds
 * the node strongly only while one call runs, and joins the port to the address found.
 */
#include "mesh/serve/resolve.h"

#include "mesh/base/text_forms.h"

namespace mesh {

namespace {

std::string withoutFinalDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

meshproto::Result<std::string> resolve(const meshnet::Limit& limit, meshnet::Node& node,
                                       const std::string& name) {
  if (isIPLiteral(name)) return name;
  if (limit.expired())
    return meshproto::fail(limit.stop.stop_requested() ? "canceled" : "i/o timeout");
  std::string wanted = lowerText(withoutFinalDot(name));
  // Only the names are read, under the node's lock: a doorway looks a name
  // up for every dial.
  std::string address = node.findPeer([&](const std::string& hostName, const std::string& dns) {
    if (equalFold(hostName, wanted)) return true;
    std::string dnsKey = lowerText(withoutFinalDot(dns));
    // For a peer "db.example.net." the key is "db.example.net", and both that and "db" match.
    // Without a dot, find() gives npos and substr() keeps the whole key.
    return dnsKey == wanted || dnsKey.substr(0, dnsKey.find('.')) == wanted;
  });
  if (!address.empty()) return address;
  return meshproto::fail("no computer named " + quote(name) + " on this network");
}

std::function<meshproto::Result<std::string>(const std::string& host, const std::string& port)>
doorTargetResolver(std::weak_ptr<meshnet::Node> node) {
  return [weak = std::move(node)](const std::string& host,
                                  const std::string& port) -> meshproto::Result<std::string> {
    auto n = weak.lock();
    // The lock fails once the last owner has let go of the node, so a late call gets an error and
    // touches no freed node.
    if (!n) return meshproto::fail("the node is closed");
    auto address = resolve(meshnet::Limit{}, *n, host);
    if (!address) return std::unexpected(address.error());
    return joinHostPort(*address, port);
  };
}

}  // namespace mesh
