#include "peer_book.h"

namespace meshnet {

void PeerBook::replaceAll(std::vector<wire::NodeInfo> records) {
  byKey_.clear();
  keyOfId_.clear();
  keyOfId_.reserve(records.size());
  for (auto& r : records) {
    remove(r.id, r.keyHex);  // a list names each node once; should one come twice, the last counts
    std::string keyHex = r.keyHex;
    if (!r.id.empty()) keyOfId_[r.id] = keyHex;
    byKey_.emplace(std::move(keyHex), std::make_shared<const wire::NodeInfo>(std::move(r)));
  }
}

void PeerBook::erase(std::map<std::string, PeerRecord>::iterator at) {
  if (auto i = keyOfId_.find(at->second->id); i != keyOfId_.end() && i->second == at->first) {
    keyOfId_.erase(i);
  }
  byKey_.erase(at);
}

bool PeerBook::remove(const std::string& id, const std::string& keyHex) {
  bool removed = false;
  if (auto i = keyOfId_.find(id); !id.empty() && i != keyOfId_.end()) {
    if (auto at = byKey_.find(i->second); at != byKey_.end()) {
      erase(at);
      removed = true;
    } else {
      keyOfId_.erase(i);
    }
  }
  if (auto at = byKey_.find(keyHex); at != byKey_.end()) {
    erase(at);
    removed = true;
  }
  return removed;
}

void PeerBook::put(const wire::NodeInfo& record) {
  remove(record.id, record.keyHex);
  if (!record.id.empty()) keyOfId_[record.id] = record.keyHex;
  byKey_.emplace(record.keyHex, std::make_shared<const wire::NodeInfo>(record));
}

PeerList PeerBook::list() const {
  PeerList out;
  out.reserve(byKey_.size());
  for (const auto& [keyHex, record] : byKey_) out.push_back(record);
  return out;
}

}  // namespace meshnet
