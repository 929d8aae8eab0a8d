/*
 * Matches the form word against the table in order and funnels each mismatch into one usage path.
 */
#include "run/forms.h"

#include "env/stdio_text.h"
#include "run/exit_code.h"

namespace trainhelper {

namespace {

int usage(const formTable& table) {
  (void)writeErr(table.usage);
  return kExitUsage;
}

}  // namespace

int dispatchForms(const formTable& table, const std::vector<std::string>& args) {
  if (args.empty()) return table.usageWithoutWord ? usage(table) : kExitUsage;
  for (const form& f : table.forms) {
    if (args[0] != f.word) continue;
    const int code = f.handler(std::vector<std::string>(args.begin() + 1, args.end()));
    // kShowUsage is translated here, so -1 never becomes the exit code; other codes pass
    // unchanged.
    return code == kShowUsage ? usage(table) : code;
  }
  return usage(table);
}

}  // namespace trainhelper
