/*
 * Builds the whole stamped line before writing it, so that it normally goes out in one call; the
 * loop only finishes a short write.
 */
#include "control/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace control {

void logLine(std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &tm);
  std::string line = std::string(stamp) + "vesk-mesh-control: " + std::string(message) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // A failed write drops the rest of the line without telling the caller.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace control
