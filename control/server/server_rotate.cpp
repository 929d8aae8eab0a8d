// Node-key rotation: a logged-in node proves a new key (the old key and the
// new one each sign the other), the store moves its record to it, and the
// peers get the record with its new key as one delta. The old key logs in
// no more.
#include "control/base/crypto.h"
#include "control/base/log.h"
#include "control/base/timestamp.h"
#include "control/server/server.h"

namespace control {

void ControlServer::onRotate(Conn& c, const RotateMsg& m) {
  const std::string oldKey = c.hello.nodeKey;
  const std::string text = rotateText(hexEncode(oldKey), hexEncode(m.newKey));
  if (m.newKey == oldKey || !ed25519Verify(oldKey, text, m.sigOld) ||
      !ed25519Verify(m.newKey, text, m.sigNew)) {
    metrics_.refused(Refusal::BadSignature);
    refuse(c, "bad signature: a rotate must be signed by both the node key and the new key");
    return;
  }
  if (c.rotating) return;  // the first one's answer tells
  c.rotating = true;
  const std::int64_t keyExpires =
      options_.nodeKeyLife.count() == 0 ? 0 : unixNow() + options_.nodeKeyLife.count();
  workers_->call<NodeRecord>(
      "rotate-key",
      [oldKey, newKey = m.newKey, keyExpires](Store& store) {
        return store.rotateKey(oldKey, newKey, keyExpires);
      },
      [this, id = c.id, oldKey, keyExpires](Result<NodeRecord> moved) {
        rotated(id, oldKey, std::move(moved), keyExpires);
      });
}

void ControlServer::rotated(std::uint64_t connId, const std::string& oldKey,
                            Result<NodeRecord> moved, std::int64_t keyExpires) {
  Conn* c = find(connId);
  if (c != nullptr && (c->dead || c->closing)) c = nullptr;
  if (c != nullptr) c->rotating = false;
  if (!moved) {
    logLine("rotating a node key: " + moved.error().message);
    if (c != nullptr && c->hello.nodeKey == oldKey) {
      metrics_.refused(Refusal::Internal);
      refuse(*c, "the node key could not be rotated: " + moved.error().message);
    }
    return;
  }
  moveKey(oldKey, *moved);
  if (keyExpires != 0) keyExpiries_[moved->nodeKey] = keyExpires;
  logLine("node " + moved->name + " (" + moved->id + ") rotated its node key");
  if (c != nullptr && c->hello.nodeKey == moved->nodeKey) send(*c, renderRotated(keyExpires));
}

void ControlServer::moveKey(const std::string& oldKey, const NodeRecord& record) {
  const std::string& newKey = record.nodeKey;
  if (!directory_.rekey(oldKey, record)) directory_.put(record);
  peersDirty_ = true;
  if (auto it = onlineConns_.find(oldKey); it != onlineConns_.end()) {
    const std::uint64_t id = it->second;
    onlineConns_.erase(it);
    onlineConns_[newKey] = id;
    if (Conn* c = find(id)) c->hello.nodeKey = newKey;
  }
  // The node's relay connection proved the old key, which was the same
  // node's: it carries the new key's datagrams from now on.
  if (auto it = relayLinks_.find(oldKey); it != relayLinks_.end()) {
    const std::uint64_t id = it->second;
    relayLinks_.erase(it);
    relayLinks_[newKey] = id;
    if (Conn* c = find(id)) c->hello.nodeKey = newKey;
    if (relayPeersOn()) {
      holderCalls_->released(oldKey);
      holderCalls_->held(newKey);
    }
  }
  auto moveEntry = [&](auto& table) {
    auto node = table.extract(oldKey);
    if (node.empty()) return;
    node.key() = newKey;
    table.insert(std::move(node));
  };
  moveEntry(offlineSince_);
  moveEntry(replacements_);
  keyExpiries_.erase(oldKey);
  refusedEndpointsLogged_.erase(oldKey);
  for (auto& [was, now] : rotatedKeys_) {
    if (now == oldKey) now = newKey;
  }
  rotatedKeys_[oldKey] = newKey;
}

}  // namespace control
