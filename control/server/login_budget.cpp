/*
 * Keeps each connection that is logging in either in the strangers' set or in the keyed reserve,
 * never in both; release() finds out which one held it.
 */
#include "control/server/login_budget.h"

namespace control {

std::optional<std::uint64_t> LoginBudget::admit(std::uint64_t id) {
  std::optional<std::uint64_t> oldest;
  if (!strangers_.empty() && strangers_.size() >= bounds_.strangers) {
    // Ids grow, so the set's smallest is the oldest.
    oldest = *strangers_.begin();
    strangers_.erase(strangers_.begin());
  }
  strangers_.insert(id);
  return oldest;
}

bool LoginBudget::named(std::uint64_t id, const std::string& nodeKey) {
  if (!strangers_.contains(id) || keyed_.size() >= bounds_.keyed) return false;
  std::size_t& ofKey = perKey_[nodeKey];
  if (ofKey >= bounds_.perKey) return false;
  ++ofKey;
  strangers_.erase(id);
  keyed_.emplace(id, nodeKey);
  return true;
}

void LoginBudget::release(std::uint64_t id) {
  if (strangers_.erase(id) > 0) return;
  auto it = keyed_.find(id);
  if (it == keyed_.end()) return;
  auto k = perKey_.find(it->second);
  // A key's count goes with its last connection, so the map holds no idle keys.
  if (k != perKey_.end() && --k->second == 0) perKey_.erase(k);
  keyed_.erase(it);
}

}  // namespace control
