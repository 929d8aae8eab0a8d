// The system's reason for an errno value, as the programs' messages write it.
#pragma once

#include <string>

namespace mesh {

// The system's reason for errno value err, in lower case.
std::string sysReason(int err);

}  // namespace mesh
