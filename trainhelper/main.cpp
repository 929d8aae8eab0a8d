// vesk-train-helper: a merge train's and a deploy's decisions for a build
// runner's scripts. See run/run.cpp for the commands.
#include <string>
#include <vector>

#include "run/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return trainhelper::run(args);
}
