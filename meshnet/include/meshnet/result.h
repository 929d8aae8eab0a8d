// Results of the mesh layer: a value or an error with a message; the protocol
// library's one definition.
#pragma once

#include "meshproto/result.h"

namespace meshnet {

using meshproto::Error;
using meshproto::fail;
using meshproto::Result;

}  // namespace meshnet
