// The peer directory under an access policy: classes of nodes that the
// rules see alike, what each class sees, and the deltas and lists of each.
#include <algorithm>

#include "control/server/peer_directory.h"
#include "control/store/tags_column.h"

namespace control {

namespace {

bool anyMatches(const std::vector<meshproto::Selector>& selectors,
                const meshproto::NodeFacts& node) {
  return std::any_of(selectors.begin(), selectors.end(),
                     [&](const meshproto::Selector& s) { return meshproto::matches(s, node); });
}

bool anyDestinationMatches(const std::vector<meshproto::Destination>& to,
                           const meshproto::NodeFacts& node) {
  return std::any_of(to.begin(), to.end(), [&](const meshproto::Destination& d) {
    return meshproto::matches(d.who, node);
  });
}

bool anyIsEveryone(const std::vector<meshproto::Selector>& selectors) {
  return std::any_of(selectors.begin(), selectors.end(), [](const meshproto::Selector& s) {
    return s.kind == meshproto::Selector::Kind::Any;
  });
}

}  // namespace

// Classes are moved aside whole, not rebuilt: each keeps its own Access through a shared_ptr, so
// its rule indexes still resolve against the old rules after access_ is replaced. The version_
// step at the end makes cached lists out of date.
void PeerDirectory::setPolicy(std::int64_t version, std::optional<meshproto::AccessPolicy> policy) {
  if (!policy) {
    // Without a policy again: everybody's next list is a full one.
    access_.reset();
    classes_.clear();
    oldClasses_.clear();
    pendingOld_.clear();
    accessDirty_.clear();
    accessGone_.clear();
    stale_ = true;
    ++version_;
    return;
  }
  auto a = std::make_shared<Access>();
  a->version = version;
  a->rules = std::move(policy->rules);
  // ruleTexts grows in step with rules, so one index serves both. Names are collected from both
  // sides of a rule, because a node named on either side needs a class of its own.
  for (const meshproto::AccessRule& r : a->rules) {
    a->ruleTexts.push_back(meshproto::renderAccessRule(r));
    auto name = [&](const meshproto::Selector& s) {
      if (s.kind == meshproto::Selector::Kind::Node) a->named.insert(s.name);
    };
    for (const auto& s : r.from) name(s);
    for (const auto& d : r.to) name(d.who);
  }
  if (!access_) {
    // The deltas of the time before reach nobody: every node gets its
    // class's full list next.
    dirty_.clear();
    gone_.clear();
  } else if (pendingOld_.empty()) {
    // What the nodes hold is of these classes until the next round.
    pendingOld_ = std::exchange(classes_, {});
  } else {
    // With policies 5, 6 and 7 set before one publishAccess(), pendingOld_ keeps the classes of 5,
    // which the nodes' lists were made for, and those of 6 are dropped.
    classes_.clear();  // a policy that no round saw
  }
  access_ = std::move(a);
  ++version_;
}

// Keys compare only within one policy: the same text can stand for another visible set under the
// next one, which is why accessDeltas() also asks for the version.
std::string PeerDirectory::classKeyOf(const Access& a, const NodeRecord& r) const {
  return tagsText(r.tags) + "|" + (a.named.contains(r.name) ? r.name : std::string());
}

std::string PeerDirectory::classOf(const std::string& nodeKey) const {
  auto it = entries_.find(nodeKey);
  if (!access_ || it == entries_.end()) return std::string();
  return classKeyOf(*access_, it->second.record);
}

PeerDirectory::Class* PeerDirectory::knownClass(const std::string& key) {
  auto it = classes_.find(key);
  return it == classes_.end() ? nullptr : &it->second;
}

// Classes are made on first use. The record is read only then, so it must be one whose
// classKeyOf() is `key`; any node of the class will do, since a name that no rule uses is left
// out.
PeerDirectory::Class& PeerDirectory::classFor(const std::string& key, const NodeRecord& r) {
  auto [it, made] = classes_.try_emplace(key);
  Class& c = it->second;
  if (!made) return c;
  c.access = access_;
  c.name = access_->named.contains(r.name) ? r.name : std::string();
  c.tags = r.tags;
  const meshproto::NodeFacts self{c.name, c.tags};
  for (std::size_t i = 0; i < access_->rules.size(); ++i) {
    const meshproto::AccessRule& rule = access_->rules[i];
    const bool from = anyMatches(rule.from, self);
    const bool to = anyDestinationMatches(rule.to, self);
    if (!from && !to) continue;
    c.rules.push_back(i);
    // It is the side opposite the class that counts. For a rule from tag a to anyone, a class
    // tagged a sees every node, while a class tagged only b matches the `to` side and sees just
    // the nodes tagged a.
    if (from && std::any_of(rule.to.begin(), rule.to.end(), [](const meshproto::Destination& d) {
          return d.who.kind == meshproto::Selector::Kind::Any;
        })) {
      c.all = true;
    }
    if (to && anyIsEveryone(rule.from)) c.all = true;
  }
  fillMembers(c);
  return c;
}

// Rules come from c.access, not access_, because itemsOfRound() also asks this of classes of the
// policy before. The peer is matched by its full name, the class by its name only when a rule uses
// it.
bool PeerDirectory::classSees(const Class& c, const Entry& e) const {
  if (c.all) return true;
  const meshproto::NodeFacts self{c.name, c.tags};
  const meshproto::NodeFacts peer{e.record.name, e.record.tags};
  for (std::size_t i : c.rules) {
    const meshproto::AccessRule& rule = c.access->rules[i];
    if (anyMatches(rule.from, self) && anyDestinationMatches(rule.to, peer)) return true;
    if (anyDestinationMatches(rule.to, self) && anyMatches(rule.from, peer)) return true;
  }
  return false;
}

// Through the indexes of tags and names: the members of each selector on
// the other side of the class's rules.
void PeerDirectory::fillMembers(Class& c) {
  c.members.clear();
  // An `all` class keeps no members, so a membership test must look at `all` first. It also means
  // add() below meets no Any selector: one on the opposite side has already set `all` in
  // classFor().
  if (c.all) return;
  const meshproto::NodeFacts self{c.name, c.tags};
  auto add = [&](const meshproto::Selector& s) {
    if (s.kind == meshproto::Selector::Kind::Tag) {
      if (auto it = byTag_.find(s.name); it != byTag_.end()) {
        c.members.insert(it->second.begin(), it->second.end());
      }
    } else if (s.kind == meshproto::Selector::Kind::Node) {
      if (auto it = byName_.find(s.name); it != byName_.end()) c.members.insert(it->second);
    }
  };
  for (std::size_t i : c.rules) {
    const meshproto::AccessRule& rule = c.access->rules[i];
    if (anyMatches(rule.from, self)) {
      for (const auto& d : rule.to) add(d.who);
    }
    if (anyDestinationMatches(rule.to, self)) {
      for (const auto& s : rule.from) add(s);
    }
  }
}

// The key must be present, or at() throws. The text is copied into a buffer of its own, so items
// already made keep it when the entry is rendered anew.
SharedText PeerDirectory::fragmentOf(const std::string& nodeKey) {
  Entry& e = entries_.at(nodeKey);
  if (e.fragment.empty()) e.fragment = renderNode(view(nodeKey));
  return std::make_shared<const std::string>(e.fragment);
}

void PeerDirectory::itemsOfRound(Class& c, const std::map<std::string, SharedText>& fragments,
                                 const std::vector<std::pair<std::string, std::string>>& gone) {
  c.items.clear();
  // Removals go first: a key erased and added again within one round is then dropped under its old
  // id before its new record is sent, and members ends up holding it if the class still sees it.
  for (const auto& [key, id] : gone) {
    if (c.all || c.members.erase(key) > 0) c.items.push_back(Item{true, id, nullptr});
  }
  for (const auto& [key, fragment] : fragments) {
    const Entry& e = entries_.at(key);
    // Membership before the change against the rules now decides the item. When a node's tag goes
    // from db to web, a class that saw it through db gets a gone item, one that sees web gets the
    // record, and one that sees neither gets nothing.
    const bool before = c.all || c.members.contains(key);
    if (classSees(c, e)) {
      if (!c.all) c.members.insert(key);
      c.items.push_back(Item{false, e.record.id, fragment});
    } else if (before) {
      c.members.erase(key);
      c.items.push_back(Item{true, e.record.id, nullptr});
    }
  }
}

// Both change sets are emptied here and the old classes last for this one round, so accessDeltas()
// can bring a node up to date only from the round just made. The cached diffs go too, as they
// compare member sets that are about to change.
void PeerDirectory::publishAccess() {
  if (!access_) return;
  roundDirty_ = std::exchange(accessDirty_, {});
  auto gone = std::exchange(accessGone_, {});
  diffs_.clear();
  oldClasses_ = std::exchange(pendingOld_, {});
  std::map<std::string, SharedText> fragments;
  for (const std::string& key : roundDirty_) {
    // A changed key may have been erased since; the gone list covers it then.
    if (entries_.contains(key)) fragments[key] = fragmentOf(key);
  }
  // The old classes take part as well, so that a node still on the old policy first gets this
  // round's changes as its old class saw them and is then compared with its new class on current
  // members.
  for (auto& [classKey, c] : oldClasses_) itemsOfRound(c, fragments, gone);
  for (auto& [classKey, c] : classes_) itemsOfRound(c, fragments, gone);
}

std::string PeerDirectory::rulesLineOf(const Class& c, std::optional<std::uint64_t> seq) {
  std::vector<std::string> texts;
  texts.reserve(c.rules.size());
  for (std::size_t i : c.rules) texts.push_back(c.access->ruleTexts[i]);
  return meshproto::renderRules(static_cast<std::uint64_t>(c.access->version), texts, seq);
}

std::string PeerDirectory::rulesLine(const std::string& nodeKey, std::optional<std::uint64_t> seq) {
  const NodeRecord* self = record(nodeKey);
  if (self == nullptr || !access_)
    return meshproto::renderRules(0, std::vector<std::string>{}, seq);
  return rulesLineOf(classFor(classKeyOf(*access_, *self), *self), seq);
}

// Every line takes the next number, and both ways to return none come before the first one is
// taken, so `seq` is then unchanged.
std::optional<std::string> PeerDirectory::accessDeltas(const std::string& nodeKey,
                                                       const std::string& fromClass,
                                                       std::int64_t fromVersion,
                                                       std::uint64_t& seq) {
  const NodeRecord* self = record(nodeKey);
  if (self == nullptr || !access_) return std::nullopt;
  const bool current = fromVersion == access_->version;
  auto& fromMap = current ? classes_ : oldClasses_;
  auto fromIt = fromMap.find(fromClass);
  // oldClasses_ holds one earlier policy. A list made for version 5 finds no match when those
  // classes are of version 6, even if the class key is the same.
  if (fromIt == fromMap.end() || fromIt->second.access->version != fromVersion) {
    return std::nullopt;  // a class of no round: a full list is its answer
  }
  const Class& from = fromIt->second;
  const std::string toClass = classKeyOf(*access_, *self);
  std::string out;
  auto line = [&](const Item& item) {
    out += item.gone ? renderPeerGone(++seq, item.id) : renderPeerChanged(++seq, *item.fragment);
  };
  for (const Item& item : from.items) line(item);
  auto sees = [](const Class& c, const std::string& key) {
    return c.all || c.members.contains(key);
  };
  if (!current || fromClass != toClass) {
    // This may insert into the map that `from` lives in; std::map keeps references valid across
    // insertions.
    Class& to = classFor(toClass, *self);
    out += rulesLineOf(to, ++seq);
    // The diff is made once for each move between two classes and reused within the round. Say the
    // old class sees a, b, c, the new one b, c, d, and c changed: from seq 10, c goes as 11, the
    // rules as 12, then a gone as 13, c again as 14 and d as 15.
    auto [it, made] = diffs_.try_emplace({fromClass + "@" + std::to_string(fromVersion), toClass});
    std::vector<Item>& diff = it->second;
    if (made) {
      for (const auto& [key, e] : entries_) {
        const bool before = sees(from, key), after = sees(to, key);
        // Nodes the round changed that both see went with its items, but
        // those items were the old class's: the new class's go again.
        if (after && (!before || roundDirty_.contains(key))) {
          diff.push_back(Item{false, e.record.id, fragmentOf(key)});
        } else if (before && !after) {
          diff.push_back(Item{true, e.record.id, nullptr});
        }
      }
    }
    for (const Item& item : diff) line(item);
  }
  if (roundDirty_.contains(nodeKey) && !sees(from, nodeKey)) {
    out += renderPeerChanged(++seq, *fragmentOf(nodeKey));  // it learns its own tags
  }
  return out;
}

void PeerDirectory::queueClassPeers(const std::string& recipientKey, const std::string& classKey,
                                    OutQueue& out, std::optional<std::uint64_t> seq, bool inParts) {
  const NodeRecord* self = record(recipientKey);
  if (self == nullptr || !access_) return;
  Class& c = classFor(classKey, *self);
  // listVersion starts at 0 and version_ at 1, so the first call builds the list. That build also
  // sets tail_, which is why the tail is chosen after it.
  if (c.listVersion != version_) {
    buildList(c.list, &c);
    c.listVersion = version_;
  }
  SharedText tail = seq ? std::make_shared<const std::string>(peersTail(*seq)) : tail_;
  queueList(c.list, recipientKey, out, tail, inParts);
}

bool PeerDirectory::sees(const std::string& nodeKey, const std::string& peerKey) {
  if (!access_) return true;
  const NodeRecord* self = record(nodeKey);
  auto peer = entries_.find(peerKey);
  if (self == nullptr || peer == entries_.end()) return false;
  const Class& c = classFor(classKeyOf(*access_, *self), *self);
  return c.all || c.members.contains(peerKey);
}

void PeerDirectory::buildList(ListText& list, const Class* c) {
  // A new string is filled each time, since queues may still share the previous one. Without a
  // class every entry is taken.
  auto all = std::make_shared<std::string>();
  list.spans.clear();
  std::vector<std::size_t> sizes;
  for (auto& [key, e] : entries_) {
    if (c != nullptr && !c->all && !c->members.contains(key)) continue;
    if (e.fragment.empty()) e.fragment = renderNode(view(key));
    if (!all->empty()) all->push_back(',');
    std::size_t begin = all->size();
    all->append(e.fragment);
    list.spans[key] = {begin, all->size()};
    sizes.push_back(e.fragment.size());
  }
  list.parts.clear();
  std::size_t at = 0, record = 0;
  // Records of 10, 20 and 30 bytes lie at [0,10), [11,31) and [32,62). Split as two and one, the
  // parts are [0,31) and [32,62), and the comma at 31 belongs to neither.
  for (std::size_t records : peerPartSizes(sizes)) {
    std::size_t begin = at, end = at;
    for (std::size_t i = 0; i < records; ++i, ++record) {
      end = at + sizes[record];
      at = end + 1;
    }
    list.parts.emplace_back(begin, end);
  }
  list.all = std::move(all);
  if (!head_) {
    head_ = std::make_shared<const std::string>(peersHead());
    tail_ = std::make_shared<const std::string>(peersTail());
    partTail_ = std::make_shared<const std::string>(peersPartTail());
  }
}

void PeerDirectory::queueList(const ListText& list, const std::string& recipientKey, OutQueue& out,
                              const SharedText& tail, bool inParts) const {
  auto it = list.spans.find(recipientKey);
  const auto* own = it == list.spans.end() ? nullptr : &it->second;
  // list.all[begin, end) without the recipient's record and a comma beside it.
  auto without = [&](std::size_t begin, std::size_t end) {
    // Parts break between records, so the own record lies wholly inside a range or outside it.
    if (own == nullptr || own->first < begin || own->second > end) {
      out.push(list.all, begin, end);
    } else if (own->first == begin) {
      // A record at the start takes the comma after it along, if there is one: without [0,10), the
      // range [0,31) becomes [11,31).
      out.push(list.all, own->second < end ? own->second + 1 : own->second, end);
    } else {
      // Elsewhere the comma before it goes: without [11,31), the range [0,62) becomes [0,10) and
      // [31,62), whose first byte is the comma that joins them.
      out.push(list.all, begin, own->first - 1);
      out.push(list.all, own->second, end);
    }
  };
  if (!inParts) {
    out.push(head_, 0, head_->size());
    without(0, list.all->size());
    out.push(tail, 0, tail->size());
    return;
  }
  for (std::size_t p = 0; p < list.parts.size(); ++p) {
    out.push(head_, 0, head_->size());
    without(list.parts[p].first, list.parts[p].second);
    // Only the last part ends in the caller's tail, so a number is given once the whole list is
    // out.
    const SharedText& end = p + 1 < list.parts.size() ? partTail_ : tail;
    out.push(end, 0, end->size());
  }
}

}  // namespace control
