// The "upload" sub-command: is another try of a failed upload worth it?
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "deploy/deploy.h"
#include "deploy/transient.h"
#include "deploy/whole_number.h"
#include "env/files.h"
#include "env/stdio_text.h"
#include "run/exit_code.h"

namespace trainhelper::deploy {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

// Whether the log from `offset` to its end holds a transient error. The log
// is read in blocks until its end or the first read failure, and what was
// read before a failure counts; a log that can't be opened or positioned
// counts as empty.
bool transientInLog(const std::string& path, std::int64_t offset) {
  fileHandle log(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (log.get() < 0) return false;
  if (::lseek(log.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  transientScan scan(kBlock);
  for (;;) {
    std::span<char> room = scan.room();
    ssize_t n = ::read(log.get(), room.data(), room.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (scan.take(static_cast<std::size_t>(n))) return true;
  }
}

}  // namespace

int deployUpload(const std::vector<std::string>& args) {
  if (args.size() < 4) return kExitUsage;
  auto code = wholeNumber(args[0]);
  auto offset = wholeNumber(args[3]);
  if (!code || !offset || *offset < 0) return kExitUsage;
  const char* word = "stop\n";
  if (*code == 0) {
    word = "done\n";
  } else if (args[1] != "1" || *code == 124) {
    word = "retry\n";
  } else if (transientInLog(args[2], *offset)) {
    word = "retry\n";
  }
  (void)writeOut(word);
  return kExitDecided;
}

}  // namespace trainhelper::deploy
