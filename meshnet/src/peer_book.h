// The control client's copy of the peer list: the records by key, with an
// index by node id, so that a delta costs a lookup and not a walk over the
// list. The list handed to the node shares the records: one that did not
// change is the same object as in the list before, which lets the node skip
// the work for it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "wire.h"

namespace meshnet {

using PeerRecord = std::shared_ptr<const wire::NodeInfo>;
using PeerList = std::vector<PeerRecord>;  // in the order of the keys

class PeerBook {
 public:
  // A full list in place of the one held.
  void replaceAll(std::vector<wire::NodeInfo> records);
  // Takes out the record of the id and the one of the key (a node whose key
  // rotated has the id of its former record); true when one was there.
  bool remove(const std::string& id, const std::string& keyHex);
  // Takes the record in, in place of the ones of its id and key.
  void put(const wire::NodeInfo& record);

  [[nodiscard]] std::size_t size() const { return byKey_.size(); }
  [[nodiscard]] PeerList list() const;

 private:
  void erase(std::map<std::string, PeerRecord>::iterator at);

  std::map<std::string, PeerRecord> byKey_;               // by key (hex)
  std::unordered_map<std::string, std::string> keyOfId_;  // node id -> key (hex)
};

}  // namespace meshnet
