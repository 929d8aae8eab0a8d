// Which node an operator means by the word given to `approve` or `remove`:
// a node's id, or else a name that exactly one node carries. Pure.
#pragma once

#include <string>
#include <vector>

#include "control/base/result.h"
#include "control/store/store.h"

namespace control {

// The id of the node that `word` names among `nodes` (only pending ones with
// `pendingOnly`). An id wins over a name. Fails, naming every candidate,
// when several nodes carry the name, and when none has the id or name.
[[nodiscard]] Result<std::string> chooseNode(const std::vector<NodeRecord>& nodes,
                                             const std::string& word, bool pendingOnly);

}  // namespace control
