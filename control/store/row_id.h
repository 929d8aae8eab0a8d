// The id of a new node or join key: 12 hex digits from 6 random bytes, in
// both stores.
#pragma once

#include <string>

#include "control/base/crypto.h"
#include "control/base/result.h"

namespace control {

[[nodiscard]] inline Result<std::string> newRowId() {
  return randomHex(6);
}

}  // namespace control
