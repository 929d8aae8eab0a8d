#include "run/commands.h"

namespace trainhelper {

// Placeholder until the ask command lands.
int askMain(const std::vector<std::string>&) { return 2; }

}  // namespace trainhelper
