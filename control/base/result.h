// Results of the control server: a value, or an error with a message; the
// protocol library's one definition, with its factories that add context to
// an error as it travels up.
#pragma once

#include "meshproto/result.h"

namespace control {

using meshproto::Error;
using meshproto::fail;
using meshproto::refusal;
using meshproto::Result;

}  // namespace control
