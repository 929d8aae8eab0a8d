/*
 * Ties descriptors 0, 1 and 2 to readAll and writeAll, whose results are passed on unchanged.
 */
#include "env/stdio_text.h"

#include "env/files.h"

namespace trainhelper {

Result<std::string> readStdin() {
  return readAll(0, "standard input");
}

bool writeOut(std::string_view text) {
  return writeAll(1, text);
}

bool writeErr(std::string_view text) {
  return writeAll(2, text);
}

}  // namespace trainhelper
