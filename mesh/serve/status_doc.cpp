/*
 * Turns a snapshot of the node's status into JSON text and keeps no state of its own. The snapshot
 * is read under the caller's limit, and a failed read passes its error on unchanged. Self and
 * peers go through the same builder, which leaves out what does not apply to self.
 */
#include "mesh/serve/status_doc.h"

#include "mesh/base/json_writer.h"
#include "mesh/base/version.h"
#include "mesh/serve/conn_table.h"

namespace mesh {

namespace {

json::Value ipsOf(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return nullptr;
  json::Array a;
  for (const auto& ip : addrs) a.emplace_back(ip);
  return a;
}

// peerView: one computer.
json::Value peerView(const meshnet::PeerStatus& p, bool self) {
  std::string path;
  // A direct address wins over a relay when both are set.
  if (!self && !p.curAddr.empty()) {
    path = "direct " + p.curAddr;
  } else if (!self && !p.relay.empty()) {
    path = "relay " + p.relay;
  }
  json::Object o;
  o.emplace_back("name", p.hostName);
  o.emplace_back("ips", ipsOf(p.addrs));
  o.emplace_back("online", p.online);
  o.emplace_back("path", path);
  // A time of zero ticks counts as unknown.
  if (!self && p.lastWrite.time_since_epoch().count() != 0) {
    o.emplace_back("lastSeen", utcText(p.lastWrite));
  }
  if (!p.os.empty()) o.emplace_back("os", p.os);
  return o;
}

}  // namespace

std::string statusDocument(const meshnet::Status& st) {
  // Stands in when the snapshot has no self, so that "self" is an object in either case.
  meshnet::PeerStatus none;
  json::Value peers = nullptr;
  if (!st.peers.empty()) {
    json::Array a;
    for (const auto& p : st.peers) a.push_back(peerView(p, false));
    peers = std::move(a);
  }
  json::Object doc;
  doc.emplace_back("version", kVersion);
  doc.emplace_back("state", st.backendState);
  doc.emplace_back("self", peerView(st.hasSelf ? st.self : none, true));
  doc.emplace_back("peers", std::move(peers));
  return json::write(doc) + "\n";
}

meshproto::Result<std::string> status(const meshnet::Limit& limit, meshnet::Node& node) {
  auto st = node.status(limit);
  if (!st) return std::unexpected(st.error());
  return statusDocument(*st);
}

}  // namespace mesh
