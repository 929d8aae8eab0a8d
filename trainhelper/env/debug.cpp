/*
 * Builds each debug line whole and hands it to writeErr in one call, ignoring whether that write
 * worked.
 */
#include "env/debug.h"

#include <string>

#include "env/stdio_text.h"

namespace trainhelper {

bool debugOn(const Env& env) {
  return env.get("VESK_TRAIN_DEBUG") == "1";
}

void debugLine(const Env& env, std::string_view text) {
  if (!debugOn(env)) return;
  std::string line = "vesk-train-helper debug: ";
  line.append(text);
  line += '\n';
  (void)writeErr(line);
}

}  // namespace trainhelper
