#include "run/commands.h"

namespace trainhelper {

// Placeholder until the deploy command lands.
int deployMain(const std::vector<std::string>&) { return 70; }

}  // namespace trainhelper
