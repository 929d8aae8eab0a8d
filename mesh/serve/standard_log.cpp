/*
 * Builds the whole line in memory, stamp first and newline last, then writes it to standard error;
 * the fatal path does the same before ending the process.
 */
#include "mesh/serve/standard_log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace mesh {

void logLine(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(stamp, n);
  out += message;
  out += '\n';
  std::size_t done = 0;
  while (done < out.size()) {
    // A short write goes on from the first unsent byte; an error gives up the rest of the line.
    ssize_t k = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (k <= 0) return;
    done += static_cast<std::size_t>(k);
  }
}

void fatal(const std::string& message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace mesh
