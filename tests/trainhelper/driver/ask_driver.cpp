// trainhelper-ask-driver STEP PATH [STATE_JSON]: one brain request with the
// helper's own ask(), for tests. Prints the answer as JSON and a line feed and
// exits 0; exits 2 when there is no answer, 64 on a bad command line.
#include <cstdio>
#include <string>

#include "brain/ask.h"
#include "env/env.h"
#include "jsjson/value.h"
#include "jsjson/writer.h"

int main(int argc, char** argv) {
  using namespace trainhelper;
  if (argc < 3 || argc > 4) return 64;
  jsjson::V* state = nullptr;
  if (argc == 4) {
    auto parsed = jsjson::Parse(argv[3]);
    if (!parsed) return 64;
    state = *parsed;
  }
  auto answer = ask(loadEnv(), argv[1], state, argv[2]);
  if (!answer) return 2;
  std::string text = jsjson::Stringify(*answer) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
