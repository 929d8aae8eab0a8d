/*
 * Turns the command line into an exit code: run prepares the key text, then dispatch answers
 * "version" itself or passes the remaining words to the matching handler in the table.
 */
#include <string>

#include "brain/ask_command.h"
#include "deploy/deploy.h"
#include "env/stdio_text.h"
#include "round/round.h"
#include "run/dispatch.h"
#include "run/exit_code.h"
#include "run/prepare.h"
#include "run/run.h"
#include "sign/answer_key.h"

namespace trainhelper {

namespace {

// The last column is the code for an escaped exception, so a script sees a failed ask as "no
// decision" rather than as an internal error.
constexpr command kCommands[] = {
    {"ask", brain::askMain, kExitNoDecision},
    {"round", round::roundMain, kExitInternal},
    {"deploy", deploy::deployMain, kExitInternal},
};

constexpr int kProtocol = 3;

int version() {
  // A key that gives no identifier prints as "-", and the exit code is still 0.
  auto id = answerKeyID(answerKeyText());
  (void)writeOut("vesk-train-helper protocol " + std::to_string(kProtocol) + " key " +
                 (id ? *id : std::string("-")) + "\n");
  return kExitDecided;
}

int usage() {
  (void)writeErr("usage: vesk-train-helper ask|round|deploy|version\n");
  return kExitUsage;
}

}  // namespace

int dispatch(const std::vector<std::string>& args, std::span<const command> table) {
  if (args.empty()) return usage();
  // Tested before the table, so a row with the word "version" would never be reached.
  if (args[0] == "version") return version();
  for (const command& c : table) {
    if (args[0] != c.word) continue;
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    try {
      return c.handler(rest);
    } catch (...) {
      // Whatever the handler wrote stays written; nothing more is said.
      return c.failureCode;
    }
  }
  return usage();
}

int run(const std::vector<std::string>& args) {
  prepare();
  return dispatch(args, kCommands);
}

}  // namespace trainhelper
