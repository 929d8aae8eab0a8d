// The "reuse" sub-command: can the build that the gate kept be deployed as it is?
#include <string_view>

#include "deploy/deploy.h"
#include "env/files.h"
#include "env/split.h"
#include "env/stdio_text.h"
#include "run/exit_code.h"

namespace trainhelper::deploy {
namespace {

// The meta file's lines: they end at "\n", at most one final "\n" ends the
// last line, "\r" stays in its line.
std::vector<std::string> metaLines(std::string_view meta) {
  if (meta.ends_with('\n')) meta.remove_suffix(1);
  return splitLinesKeepEmpty(meta);
}

std::string_view reason(const std::vector<std::string>& args, std::string& scratch) {
  const std::string& folder = args[0];
  auto meta = readFile(inFolder(folder, "meta"));
  if (!meta) {
    scratch = "no gate build for " + args[2].substr(0, 8);
    return scratch;
  }
  const std::vector<std::string> lines = metaLines(*meta);
  // Line n (from 1); a missing line is empty.
  auto line = [&lines](std::size_t n) -> std::string_view {
    return n <= lines.size() ? std::string_view(lines[n - 1]) : std::string_view();
  };
  if (line(1) != args[1]) return "the kept build is of another commit";
  if (line(2) != args[3]) return "package-lock differs";
  if (line(3) != args[4]) return "the production settings changed since the gate built it";
  if (!isDir(inFolder(folder, ".vercel/output")) || !isDir(inFolder(folder, ".next"))) {
    return "the kept build is incomplete";
  }
  return "";
}

}  // namespace

int deployReuse(const std::vector<std::string>& args) {
  if (args.size() < 5) return kExitUsage;
  std::string scratch;
  std::string out(reason(args, scratch));
  out += '\n';
  (void)writeOut(out);
  return kExitDecided;
}

}  // namespace trainhelper::deploy
