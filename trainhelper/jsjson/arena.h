// The process-wide store that every V lives in (see value.h).
#pragma once

#include "jsjson/value.h"

namespace trainhelper::jsjson::arena {

// A new value of kind null, owned by the store until resetValues().
V* make();

}  // namespace trainhelper::jsjson::arena
