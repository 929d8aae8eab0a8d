// The control server's names for the join key text, which the protocol
// defines once for nodes and server in meshproto/join_key.h.
#pragma once

#include "meshproto/join_key.h"

namespace control {

using meshproto::checkJoinKey;
using meshproto::joinKeyText;
using meshproto::JoinKeyText;
using meshproto::splitJoinKey;

}  // namespace control
