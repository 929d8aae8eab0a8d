// trainhelper-env-driver: prints what loadEnv finds, for tests of the
// folder rules: "here=HELPER_FOLDER\nhome=HOME_FOLDER\n".
#include <cstdio>

#include "env/env.h"

int main() {
  trainhelper::Env env = trainhelper::loadEnv();
  std::printf("here=%s\nhome=%s\n", env.here.c_str(), env.home.c_str());
  return 0;
}
