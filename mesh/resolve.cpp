/*
 * Returns an IP literal at once, without a status reading; any other name costs one reading, and
 * the first matching peer that has an address gives its first one.
 */
#include "mesh/resolve.h"

#include "mesh/text_forms.h"

namespace mesh {

namespace {

std::string withoutFinalDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

meshnet::Result<std::string> resolve(const meshnet::Limit& limit, meshnet::Node& node,
                                     const std::string& name) {
  if (isIPLiteral(name)) return name;
  auto st = node.status(limit);
  if (!st) return std::unexpected(st.error());
  std::string wanted = lowerText(withoutFinalDot(name));
  for (const auto& peer : st->peers) {
    std::string dnsKey = lowerText(withoutFinalDot(peer.dnsName));
    // A DNS name without a dot is its own first label, since substr() then takes the whole string.
    std::string firstLabel = dnsKey.substr(0, dnsKey.find('.'));
    bool match = equalFold(peer.hostName, wanted) || dnsKey == wanted || firstLabel == wanted;
    // A match without addresses is passed over, so a later peer can still answer.
    if (match && !peer.addrs.empty()) return peer.addrs.front();
  }
  return meshnet::fail("no computer named " + quote(name) + " on this network");
}

}  // namespace mesh
