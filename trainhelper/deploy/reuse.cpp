// The "reuse" sub-command: can the build that the gate kept be deployed as it is?
#include <string_view>

#include "deploy/deploy.h"
#include "env/files.h"
#include "env/split.h"
#include "env/stdio_text.h"
#include "run/exit_code.h"

namespace trainhelper::deploy {
namespace {

// Line `n` (from 1) of the meta file: lines end at "\n", at most one final
// "\n" ends the last line, a missing line is empty, "\r" stays in its line.
std::string metaLine(std::string_view meta, std::size_t n) {
  if (meta.ends_with('\n')) meta.remove_suffix(1);
  std::vector<std::string> lines = splitLinesKeepEmpty(meta);
  return n <= lines.size() ? std::move(lines[n - 1]) : std::string();
}

std::string_view reason(const std::vector<std::string>& args, std::string& scratch) {
  const std::string& folder = args[0];
  auto meta = readFile(inFolder(folder, "meta"));
  if (!meta) {
    scratch = "no gate build for " + args[2].substr(0, 8);
    return scratch;
  }
  if (metaLine(*meta, 1) != args[1]) return "the kept build is of another commit";
  if (metaLine(*meta, 2) != args[3]) return "package-lock differs";
  if (metaLine(*meta, 3) != args[4])
    return "the production settings changed since the gate built it";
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
