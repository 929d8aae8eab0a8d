// round red: whose word to apply to a red round. The local rule's word comes
// from the round's failure lines; the brain's act (given on the command line)
// is taken when it fits the round, through the guard on "pass".
#include "env/files.h"
#include "env/split.h"
#include "env/stdio_text.h"
#include "round/red_rules.h"
#include "round/round.h"
#include "round/words.h"
#include "run/exit_code.h"

namespace trainhelper::round {
namespace {

std::vector<std::string> idLines(std::string_view text) {
  std::vector<std::string> ids;
  for (std::string& line : splitLinesKeepEmpty(text)) {
    if (!line.empty()) ids.push_back(std::move(line));
  }
  return ids;
}

}  // namespace

int roundRed(const std::vector<std::string>& args) {
  if (args.size() < 2) return kExitUsage;
  const std::string& dir = args[0];
  const std::string& act = args[1];

  const std::vector<std::string> ids = idLines(readVar(inFolder(dir, "ids")).text);
  const std::string fails = readVar(inFolder(dir, "fails")).text;
  const std::string base = readVar(inFolder(dir, "base-now")).text;
  const std::string answer = readVar(inFolder(dir, "answer")).text;
  const bool cut = exists(inFolder(dir, "cut"));

  const std::string local = redPlain(ids.size(), fails, base, cut);
  const bool listed = act == "halve" || act == "point";
  const std::string firstKey = act == "point" ? "suspects" : "first";
  const std::string secondKey = act == "point" ? "others" : "second";
  std::vector<std::string> first;
  std::vector<std::string> second;
  if (listed) {
    first = splitWordsSpaceTabLF(field(answer, firstKey));
    second = splitWordsSpaceTabLF(field(answer, secondKey));
  }

  bool accepted = act == "pass" || act == "regate_full" || (act == "fail_one" && ids.size() == 1) ||
                  (listed && splitOK(first, second, ids));
  std::string out = accepted ? "src brain\ndo " + redGuard(act, local, fails, base) + "\n"
                             : "src plain\ndo " + local + "\n";
  if (listed) {
    out += firstKey + " " + joinWords(first, " ") + "\n" + secondKey + " " +
           joinWords(second, " ") + "\n";
  }
  (void)writeOut(out);
  return kExitDecided;
}

}  // namespace trainhelper::round
