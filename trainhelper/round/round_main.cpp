#include "run/commands.h"

namespace trainhelper {

// Placeholder until the round command lands.
int roundMain(const std::vector<std::string>&) { return 70; }

}  // namespace trainhelper
