// The server's view of the network's registered (approved) nodes: their
// records, whether each is online and its direct endpoints, and the peer
// lists built from it.
//
// A peer list is the full list of the other nodes. The text of all nodes is
// built once after a change and shared by every recipient's queue, each
// leaving out only its own entry, so one change costs one rendering plus the
// bytes written.
//
// Nodes that take deltas get, after their first full list, only what
// changed: publish() turns the changes since the last call into numbered
// delta lines (one per changed node, one per removed id), rendered once into
// one shared buffer and kept in a log of the recent ones, so that a change
// costs O(N) bytes in total. Every recipient gets every delta, its own
// node's too (nodes skip their own record), so the numbers each one sees
// have no gaps. A full list carries the number of the last delta it
// includes.
//
// Nodes that take lists in parts get each full list as several peers lines
// of about kPeerPartBytes of records each (the last one numbered), cut from
// the same shared text at boundaries found once per rebuild, so that no line
// grows with the network.
//
// With an access policy (setPolicy) a node's list holds only the peers that
// some rule connects with it, in either direction. Nodes that the rules see
// alike (the same tags, and no rule names either by its name) share a
// class: its visible set, its rules line and its full list are made once
// for all its nodes, and a node set or changed costs each class one check.
// publishAccess() turns the changes since the last call into delta items
// per class; accessDeltas() gives one recipient its lines, numbered from
// its own last number, with its class's new rules line and what its list
// gains and loses when the policy or its own class changed. Used from the
// event loop's thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "control/server/message.h"
#include "control/server/out_queue.h"
#include "control/store/store.h"
#include "meshproto/access_policy.h"

namespace control {

class PeerDirectory {
 public:
  explicit PeerDirectory(std::string domain) : domain_(std::move(domain)) {}

  // Adds or replaces the node of record.nodeKey (keeping online state and
  // endpoints when it was there).
  void put(const NodeRecord& record);
  // False when no node had the key.
  bool erase(const std::string& nodeKey);
  // The node of oldKey now has record.nodeKey (its key rotated): its entry
  // moves with its online state and endpoints, and its peers get one delta
  // with its new record (same id). False when no node had oldKey.
  bool rekey(const std::string& oldKey, const NodeRecord& record);
  [[nodiscard]] bool contains(const std::string& nodeKey) const;
  [[nodiscard]] bool online(const std::string& nodeKey) const;
  void setOnline(const std::string& nodeKey, bool online);
  void setEndpoints(const std::string& nodeKey, std::vector<std::string> endpoints);
  // The endpoint the server saw the node's probes come from; it leads the
  // node's published endpoints while the node is online. True when it changed.
  bool setObserved(const std::string& nodeKey, const std::string& endpoint);
  // The node as NODE messages show it; the node must be present.
  [[nodiscard]] NodeView view(const std::string& nodeKey) const;
  // The key of the node of this id; null when there is none.
  [[nodiscard]] const std::string* keyOfId(const std::string& id) const;
  // The node's record; null when no node has the key.
  [[nodiscard]] const NodeRecord* record(const std::string& nodeKey) const;
  [[nodiscard]] std::vector<std::string> keys() const;
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  // Nodes online (on any server of the network).
  [[nodiscard]] std::size_t onlineCount() const { return online_; }
  // Grows with every change; a recipient that saw this version needs no list.
  [[nodiscard]] std::uint64_t version() const { return version_; }

  // Turns the changes since the last call into delta lines; seq() is then
  // the number of the last. Cheap when nothing changed.
  void publish();
  [[nodiscard]] std::uint64_t seq() const { return seq_; }

  // Queues the full peers line for `recipientKey` (every node but that one),
  // or the lines of its parts; for a node of deltas numbered seq()
  // (publish() first, so that it holds exactly that).
  void queuePeers(const std::string& recipientKey, OutQueue& out, bool numbered, bool inParts);
  // Queues the deltas after `after` up to seq() (none when it is seq()),
  // when the log still holds them all and they are no more bytes than a
  // full list (or a few KiB); false (nothing queued) when a full list is
  // the better answer.
  [[nodiscard]] bool queueDeltas(std::uint64_t after, OutQueue& out);

  // ---- With an access policy (peer_directory_access.cpp) -----------------

  // The policy in force from now on; none (version 0) lets everybody see
  // everybody, as without one.
  void setPolicy(std::int64_t version, std::optional<meshproto::AccessPolicy> policy);
  [[nodiscard]] bool policyOn() const { return access_ != nullptr; }
  [[nodiscard]] std::int64_t policyVersion() const { return access_ ? access_->version : 0; }
  // The class of a registered node under the policy in force.
  [[nodiscard]] std::string classOf(const std::string& nodeKey) const;
  // Turns the changes since the last call into delta items per class, and
  // when the policy changed since, keeps the classes of the old one for
  // accessDeltas() to compare with. Cheap when nothing changed.
  void publishAccess();
  // The lines a node of deltas lacks after publishAccess(), whose list was
  // made for `fromClass` of policy `fromVersion`: that class's items of the
  // last round, then, when the policy or its class changed, its new rules
  // line and what its list gains and loses, and its own record when that
  // changed. Numbered after `seq`, which ends at the last number given;
  // empty when it lacks nothing. None when its class took no part in the
  // last round (a full list is its answer then).
  [[nodiscard]] std::optional<std::string> accessDeltas(const std::string& nodeKey,
                                                        const std::string& fromClass,
                                                        std::int64_t fromVersion,
                                                        std::uint64_t& seq);
  // The rules line of the node's class (numbered when `seq` is given).
  [[nodiscard]] std::string rulesLine(const std::string& nodeKey,
                                      std::optional<std::uint64_t> seq = std::nullopt);
  // Queues the full list of the class for `recipientKey` (without its own
  // record), in parts when asked, numbered `seq` when given.
  void queueClassPeers(const std::string& recipientKey, const std::string& classKey, OutQueue& out,
                       std::optional<std::uint64_t> seq, bool inParts);
  // Whether the node may see the peer in its list (always without a policy).
  [[nodiscard]] bool sees(const std::string& nodeKey, const std::string& peerKey);

 private:
  struct Entry {
    NodeRecord record;
    bool online = false;
    std::vector<std::string> endpoints;
    std::string observed;  // empty: none
    std::string fragment;  // rendered NODE; empty when stale
  };
  void changed(const std::string& nodeKey, Entry& e);
  void rebuild();
  // Queues all_[begin, end) without the recipient's record (and a comma
  // beside it) when it lies inside.
  void pushWithout(OutQueue& out, std::size_t begin, std::size_t end,
                   const std::pair<std::size_t, std::size_t>* own) const;
  // One published batch: deltas first..last, their lines one after another.
  struct Batch {
    std::uint64_t first;
    std::uint64_t last;
    SharedText text;
  };

  std::string domain_;
  std::map<std::string, Entry> entries_;  // by node key
  std::unordered_map<std::string, std::string> keyById_;
  std::size_t online_ = 0;  // entries online
  bool stale_ = true;
  std::uint64_t version_ = 1;
  SharedText all_;  // every NODE, joined by ","
  SharedText head_;
  SharedText tail_;
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> spans_;  // in all_
  // The parts of a list in parts: each one's records as a span of all_.
  std::vector<std::pair<std::size_t, std::size_t>> parts_;
  SharedText partTail_;
  SharedText numberedTail_;  // the tail of lists numbered tailSeq_
  std::uint64_t tailSeq_ = 0;

  // A full list's text: every record of it joined by ",", where each record
  // lies, and where the parts break.
  struct ListText {
    SharedText all;
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> spans;
    std::vector<std::pair<std::size_t, std::size_t>> parts;
  };
  // The policy's rules with what the classes need of them.
  struct Access {
    std::int64_t version = 0;
    std::vector<meshproto::AccessRule> rules;
    std::vector<std::string> ruleTexts;     // renderAccessRule of each
    std::unordered_set<std::string> named;  // host names some rule names
  };
  struct Item {
    bool gone = false;
    std::string id;       // gone: the node's id
    SharedText fragment;  // changed: its NODE
  };
  struct Class {
    std::shared_ptr<const Access> access;
    std::string name;  // empty unless a rule names it
    std::vector<std::string> tags;
    std::vector<std::size_t> rules;           // the rules that concern it
    bool all = false;                         // some rule shows it every node
    std::unordered_set<std::string> members;  // node keys it sees (unless all)
    std::vector<Item> items;                  // of the last round
    std::uint64_t listVersion = 0;            // the directory version of `list`
    ListText list;
  };
  [[nodiscard]] std::string classKeyOf(const Access& a, const NodeRecord& r) const;
  Class& classFor(const std::string& key, const NodeRecord& r);
  Class* knownClass(const std::string& key);
  [[nodiscard]] static std::string rulesLineOf(const Class& c, std::optional<std::uint64_t> seq);
  [[nodiscard]] bool classSees(const Class& c, const Entry& e) const;
  void fillMembers(Class& c);
  void itemsOfRound(Class& c, const std::map<std::string, SharedText>& fragments,
                    const std::vector<std::pair<std::string, std::string>>& gone);
  void buildList(ListText& list, const Class* c);
  void queueList(const ListText& list, const std::string& recipientKey, OutQueue& out,
                 const SharedText& tail, bool inParts) const;
  SharedText fragmentOf(const std::string& nodeKey);

  std::shared_ptr<const Access> access_;
  std::map<std::string, Class> classes_;     // by class key
  std::map<std::string, Class> oldClasses_;  // of the policy before, for one round
  std::map<std::string, Class> pendingOld_;  // the same until the next round
  // Registered nodes by tag and by host name.
  std::unordered_map<std::string, std::set<std::string>> byTag_;
  std::unordered_map<std::string, std::string> byName_;
  void indexRemove(const NodeRecord& r);
  void indexAdd(const NodeRecord& r);
  std::set<std::string> accessDirty_;  // keys changed since publishAccess()
  std::vector<std::pair<std::string, std::string>> accessGone_;  // key, id
  std::set<std::string> roundDirty_;                             // keys changed in the last round
  std::map<std::pair<std::string, std::string>, std::vector<Item>> diffs_;  // of the last round

  std::set<std::string> dirty_;    // keys of nodes changed since publish()
  std::vector<std::string> gone_;  // ids removed since publish()
  std::uint64_t seq_ = 0;
  std::deque<Batch> log_;
  std::size_t logBytes_ = 0;
};

}  // namespace control
