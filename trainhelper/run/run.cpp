#include <iostream>

#include "run/commands.h"

namespace trainhelper {

// Placeholder dispatcher until the command table lands.
int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "usage: vesk-train-helper ask|round|deploy|version\n";
    return 64;
  }
  return 64;
}

}  // namespace trainhelper
