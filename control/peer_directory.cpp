/*
 * Holds the registered nodes and turns them into peer lists that share one text. A change drops
 * the rendered fragment of the node concerned, marks the joined text stale and raises the version.
 * The next queuePeers() rebuilds the text, rendering only the missing fragments, and then queues
 * slices of it around the recipient's own entry.
 */
#include "control/peer_directory.h"

#include "control/assign.h"

namespace control {

void PeerDirectory::put(const NodeRecord& record) {
  // A new key starts offline and without endpoints; a known one keeps both, as only the record is
  // replaced.
  Entry& e = entries_[record.nodeKey];
  e.record = record;
  changed(e);
}

bool PeerDirectory::erase(const std::string& nodeKey) {
  if (entries_.erase(nodeKey) == 0) return false;
  // The entry is gone, so changed() has nothing to work on; the other nodes' fragments stay valid.
  stale_ = true;
  ++version_;
  return true;
}

bool PeerDirectory::contains(const std::string& nodeKey) const {
  return entries_.contains(nodeKey);
}

bool PeerDirectory::online(const std::string& nodeKey) const {
  auto it = entries_.find(nodeKey);
  return it != entries_.end() && it->second.online;
}

void PeerDirectory::setOnline(const std::string& nodeKey, bool online) {
  auto it = entries_.find(nodeKey);
  // Leaving early when nothing differs keeps the version, and with it the joined text, as they
  // are.
  if (it == entries_.end() || it->second.online == online) return;
  it->second.online = online;
  // The observed endpoint holds only while the node is online; the endpoints it reported are kept.
  if (!online) it->second.observed.clear();
  changed(it->second);
}

void PeerDirectory::setEndpoints(const std::string& nodeKey, std::vector<std::string> endpoints) {
  auto it = entries_.find(nodeKey);
  if (it == entries_.end() || it->second.endpoints == endpoints) return;
  it->second.endpoints = std::move(endpoints);
  changed(it->second);
}

const NodeRecord* PeerDirectory::record(const std::string& nodeKey) const {
  auto it = entries_.find(nodeKey);
  return it == entries_.end() ? nullptr : &it->second.record;
}

bool PeerDirectory::setObserved(const std::string& nodeKey, const std::string& endpoint) {
  auto it = entries_.find(nodeKey);
  if (it == entries_.end() || it->second.observed == endpoint) return false;
  it->second.observed = endpoint;
  changed(it->second);
  return true;
}

NodeView PeerDirectory::view(const std::string& nodeKey) const {
  // Throws std::out_of_range for an unknown key.
  const Entry& e = entries_.at(nodeKey);
  NodeView v;
  v.id = e.record.id;
  v.name = e.record.name;
  v.dnsName = dnsNameOf(e.record.name, domain_);
  v.os = e.record.os;
  v.online = e.online;
  v.addrs = {e.record.ipv4, e.record.ipv6};
  v.key = *meshproto::keyOfBytes(e.record.nodeKey);
  v.keyHex = meshproto::hexEncode(e.record.nodeKey);
  // Goes first, so the cap below can never drop it. It counts towards the cap: with 64 other
  // endpoints reported, the last is left out.
  if (!e.observed.empty()) v.endpoints.push_back(e.observed);
  for (const std::string& ep : e.endpoints) {
    if (v.endpoints.size() >= kMaxEndpoints) break;
    if (ep != e.observed) v.endpoints.push_back(ep);
  }
  return v;
}

std::vector<std::string> PeerDirectory::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, e] : entries_) out.push_back(key);
  return out;
}

void PeerDirectory::changed(Entry& e) {
  e.fragment.clear();
  stale_ = true;
  ++version_;
}

void PeerDirectory::rebuild() {
  // A new string each time, since queues may still hold the old one and the spans of earlier
  // slices refer to it.
  auto all = std::make_shared<std::string>();
  spans_.clear();
  for (auto& [key, e] : entries_) {
    if (e.fragment.empty()) e.fragment = renderNode(view(key));
    if (!all->empty()) all->push_back(',');
    std::size_t begin = all->size();
    all->append(e.fragment);
    // Begin and end of the fragment alone, without the commas around it.
    spans_[key] = {begin, all->size()};
  }
  all_ = std::move(all);
  if (!head_) {
    head_ = std::make_shared<const std::string>(peersHead());
    tail_ = std::make_shared<const std::string>(peersTail());
  }
  stale_ = false;
}

void PeerDirectory::queuePeers(const std::string& recipientKey, OutQueue& out) {
  if (stale_) rebuild();
  out.push(head_, 0, head_->size());
  // Fragments of 10, 20 and 30 bytes have the spans 0-10, 11-31 and 32-62. The second node gets
  // 0-10 and 31-62, whose leading comma joins the two. A recipient not in the directory gets the
  // whole text.
  auto it = spans_.find(recipientKey);
  if (it == spans_.end()) {
    out.push(all_, 0, all_->size());
  } else {
    auto [begin, end] = it->second;
    if (begin == 0) {
      // The first entry: skip it and the comma after it.
      out.push(all_, end < all_->size() ? end + 1 : end, all_->size());
    } else {
      // Up to the comma before it, then from the comma after it.
      out.push(all_, 0, begin - 1);
      // Empty when the recipient's entry is the last one.
      out.push(all_, end, all_->size());
    }
  }
  out.push(tail_, 0, tail_->size());
}

}  // namespace control
