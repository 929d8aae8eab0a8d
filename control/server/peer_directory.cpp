/*
 * Keeps the network's nodes and turns their changes into what peers are sent. Each change drops
 * the node's rendered fragment and marks its key; publish() turns the marks into one numbered
 * batch of deltas, and rebuild() joins the fragments into one list shared by all recipients.
 * queueDeltas() serves a recipient from the batch log, and queuePeers() queues the whole list with
 * the recipient's own record cut out.
 */
#include "control/server/peer_directory.h"

#include <algorithm>

#include "control/store/assign.h"

namespace control {

namespace {

// Deltas a recipient lacks go as deltas up to this many bytes even when a
// full list would be smaller (a small network's list is a few records).
constexpr std::size_t kSmallPile = 16 * 1024;

}  // namespace

void PeerDirectory::indexRemove(const NodeRecord& r) {
  for (const std::string& t : r.tags) {
    auto it = byTag_.find(t);
    if (it == byTag_.end()) continue;
    it->second.erase(r.nodeKey);
    if (it->second.empty()) byTag_.erase(it);
  }
  // The name may meanwhile belong to another node, whose index entry must stay.
  if (auto it = byName_.find(r.name); it != byName_.end() && it->second == r.nodeKey) {
    byName_.erase(it);
  }
}

void PeerDirectory::indexAdd(const NodeRecord& r) {
  for (const std::string& t : r.tags) byTag_[t].insert(r.nodeKey);
  byName_[r.name] = r.nodeKey;
}

void PeerDirectory::put(const NodeRecord& record) {
  Entry& e = entries_[record.nodeKey];
  // The index is cleared by the old record's tags and name, so this comes before the new record is
  // stored. For a new node the old record is empty.
  indexRemove(e.record);
  e.record = record;
  indexAdd(e.record);
  keyById_[record.id] = record.nodeKey;
  changed(record.nodeKey, e);
}

bool PeerDirectory::erase(const std::string& nodeKey) {
  auto it = entries_.find(nodeKey);
  if (it == entries_.end()) return false;
  // The pending change mark is dropped with the removal, or the key would still be listed as
  // changed.
  if (access_) {
    accessGone_.emplace_back(nodeKey, it->second.record.id);
    accessDirty_.erase(nodeKey);
  } else {
    gone_.push_back(it->second.record.id);
    dirty_.erase(nodeKey);
  }
  // The id may already lead to another key, and then that mapping stays.
  if (auto k = keyById_.find(it->second.record.id); k != keyById_.end() && k->second == nodeKey) {
    keyById_.erase(k);
  }
  if (it->second.online) --online_;
  indexRemove(it->second.record);
  entries_.erase(it);
  stale_ = true;
  ++version_;
  return true;
}

bool PeerDirectory::rekey(const std::string& oldKey, const NodeRecord& record) {
  auto it = entries_.find(oldKey);
  if (it == entries_.end()) return false;
  // The entry moves whole, so its online state and endpoints survive the new key.
  Entry e = std::move(it->second);
  // The same node under its new key: its peers get a changed record (the
  // same id), never a removal, so that their sessions with it go on.
  dirty_.erase(oldKey);
  accessDirty_.erase(oldKey);
  indexRemove(e.record);
  entries_.erase(it);
  // An entry already under the new key is overwritten below, so its share of the online count is
  // given back first. The moved entry is counted already.
  if (auto was = entries_.find(record.nodeKey); was != entries_.end() && was->second.online) {
    --online_;
  }
  e.record = record;
  indexAdd(e.record);
  keyById_[record.id] = record.nodeKey;
  Entry& moved = entries_[record.nodeKey] = std::move(e);
  changed(record.nodeKey, moved);
  return true;
}

const std::string* PeerDirectory::keyOfId(const std::string& id) const {
  auto it = keyById_.find(id);
  return it == keyById_.end() ? nullptr : &it->second;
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
  // Setting the same state again changes nothing, so that it causes no delta and no new version.
  if (it == entries_.end() || it->second.online == online) return;
  it->second.online = online;
  if (online) {
    ++online_;
  } else {
    --online_;
    // The observed endpoint goes when the node goes offline; view() lists none until setObserved()
    // gives one again.
    it->second.observed.clear();
  }
  changed(nodeKey, it->second);
}

void PeerDirectory::setEndpoints(const std::string& nodeKey, std::vector<std::string> endpoints) {
  auto it = entries_.find(nodeKey);
  if (it == entries_.end() || it->second.endpoints == endpoints) return;
  it->second.endpoints = std::move(endpoints);
  changed(nodeKey, it->second);
}

const NodeRecord* PeerDirectory::record(const std::string& nodeKey) const {
  auto it = entries_.find(nodeKey);
  return it == entries_.end() ? nullptr : &it->second.record;
}

bool PeerDirectory::setObserved(const std::string& nodeKey, const std::string& endpoint) {
  auto it = entries_.find(nodeKey);
  if (it == entries_.end() || it->second.observed == endpoint) return false;
  it->second.observed = endpoint;
  changed(nodeKey, it->second);
  return true;
}

NodeView PeerDirectory::view(const std::string& nodeKey) const {
  // The key must be in the directory: at() throws for an unknown one.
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
  v.tags = e.record.tags;
  // The observed endpoint comes first, so the cap on endpoints cannot cut it off; the loop skips
  // its duplicate among the announced ones.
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

void PeerDirectory::changed(const std::string& nodeKey, Entry& e) {
  // An empty fragment means "render again"; the other nodes keep theirs, so a rebuild renders only
  // what changed.
  e.fragment.clear();
  stale_ = true;
  ++version_;
  (access_ ? accessDirty_ : dirty_).insert(nodeKey);
}

void PeerDirectory::publish() {
  if (dirty_.empty() && gone_.empty()) return;
  auto text = std::make_shared<std::string>();
  // A batch covers the numbers `first` to `seq_` without gaps, one for each removal or changed
  // record.
  const std::uint64_t first = seq_ + 1;
  // Removals first: a node removed and registered again under its key comes
  // back as its new record.
  for (const std::string& id : gone_) text->append(renderPeerGone(++seq_, id));
  for (const std::string& key : dirty_) {
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;
    Entry& e = it->second;
    if (e.fragment.empty()) e.fragment = renderNode(view(key));
    text->append(renderPeerChanged(++seq_, e.fragment));
  }
  gone_.clear();
  dirty_.clear();
  logBytes_ += text->size();
  log_.push_back(Batch{first, seq_, std::move(text)});
  // Older deltas than a full list's worth are never sent: a list is sent
  // instead.
  const std::size_t keep = std::max(kSmallPile, all_ ? all_->size() : 0);
  // The oldest batch goes while the rest still hold `keep` bytes. With batches of 10, 9 and 8 KiB
  // and a `keep` of 16 KiB, the first goes (17 remain) and the second stays (8 would remain). The
  // newest batch is always kept.
  while (log_.size() > 1 && logBytes_ - log_.front().text->size() >= keep) {
    logBytes_ -= log_.front().text->size();
    log_.pop_front();
  }
}

bool PeerDirectory::queueDeltas(std::uint64_t after, OutQueue& out) {
  if (after == seq_) return true;
  // Recipients are always at the end of a batch: lists and deltas are
  // queued right after publish(). Most are one batch behind: look from the
  // newest back.
  auto back = std::find_if(log_.rbegin(), log_.rend(),
                           [&](const Batch& b) { return b.first <= after + 1; });
  // The recipient must stand exactly before a batch. With batches 1-3, 4-4 and 5-9, one at 3 gets
  // the last two, while one at 2 gets false, as does one whose next batch has left the log.
  if (back == log_.rend() || back->first != after + 1) return false;
  // base() points one past the batch found, so one step back gives its forward iterator.
  auto from = std::prev(back.base());
  std::size_t bytes = 0;
  for (auto it = from; it != log_.end(); ++it) bytes += it->text->size();
  // Checked before anything is pushed, so a false result leaves `out` untouched.
  if (bytes > std::max(kSmallPile, all_ ? all_->size() : 0)) return false;
  for (auto it = from; it != log_.end(); ++it) out.push(it->text, 0, it->text->size());
  return true;
}

void PeerDirectory::rebuild() {
  auto all = std::make_shared<std::string>();
  spans_.clear();
  std::vector<std::size_t> sizes;
  sizes.reserve(entries_.size());
  for (auto& [key, e] : entries_) {
    if (e.fragment.empty()) e.fragment = renderNode(view(key));
    if (!all->empty()) all->push_back(',');
    std::size_t begin = all->size();
    all->append(e.fragment);
    // The span leaves out the commas on both sides; pushWithout() relies on that.
    spans_[key] = {begin, all->size()};
    sizes.push_back(e.fragment.size());
  }
  // Each part's span runs from its first record's start to its last one's
  // end (the commas between parts belong to none).
  parts_.clear();
  // `at` walks the joined text and `record` the sizes. Sizes 3, 4 and 5 split into two records and
  // one give the parts [0, 8) and [9, 14).
  std::size_t at = 0, record = 0;
  for (std::size_t records : peerPartSizes(sizes)) {
    std::size_t begin = at, end = at;
    for (std::size_t i = 0; i < records; ++i, ++record) {
      end = at + sizes[record];
      at = end + 1;  // past the comma
    }
    parts_.emplace_back(begin, end);
  }
  // The list is replaced and never edited in place, because queues may still hold pieces of the
  // old buffer.
  all_ = std::move(all);
  if (!head_) {
    head_ = std::make_shared<const std::string>(peersHead());
    tail_ = std::make_shared<const std::string>(peersTail());
    partTail_ = std::make_shared<const std::string>(peersPartTail());
  }
  stale_ = false;
}

void PeerDirectory::pushWithout(OutQueue& out, std::size_t begin, std::size_t end,
                                const std::pair<std::size_t, std::size_t>* own) const {
  // In the text [0, 14) with records at [0, 3), [4, 8) and [9, 14), cutting the middle one queues
  // [0, 3) and [8, 14), whose leading comma joins the rest. Cutting the first queues [4, 14). A
  // cut last or only record yields an empty range, which push() ignores.
  if (own == nullptr || own->first < begin || own->second > end) {
    out.push(all_, begin, end);
  } else if (own->first == begin) {
    // The first entry: skip it and the comma after it.
    out.push(all_, own->second < end ? own->second + 1 : own->second, end);
  } else {
    // Up to the comma before it, then from the comma after it.
    out.push(all_, begin, own->first - 1);
    out.push(all_, own->second, end);
  }
}

void PeerDirectory::queuePeers(const std::string& recipientKey, OutQueue& out, bool numbered,
                               bool inParts) {
  // publish() runs first because it moves `seq_` on: the numbered tail must name the last delta
  // that the list already includes.
  publish();
  if (stale_) rebuild();
  if (numbered && (!numberedTail_ || tailSeq_ != seq_)) {
    numberedTail_ = std::make_shared<const std::string>(peersTail(seq_));
    tailSeq_ = seq_;
  }
  auto it = spans_.find(recipientKey);
  // A recipient that is not in the directory has no span and gets the list uncut.
  const auto* own = it == spans_.end() ? nullptr : &it->second;
  const SharedText& tail = numbered ? numberedTail_ : tail_;
  if (!inParts) {
    out.push(head_, 0, head_->size());
    pushWithout(out, 0, all_->size(), own);
    out.push(tail, 0, tail->size());
    return;
  }
  for (std::size_t p = 0; p < parts_.size(); ++p) {
    out.push(head_, 0, head_->size());
    pushWithout(out, parts_[p].first, parts_[p].second, own);
    // Every part is a message with its own head; only the last one carries the closing tail, with
    // the number if one is wanted.
    const SharedText& end = p + 1 < parts_.size() ? partTail_ : tail;
    out.push(end, 0, end->size());
  }
}

}  // namespace control
