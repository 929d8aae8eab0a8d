/*
 * Lowers the case of strerror()'s text, byte by byte, for use inside messages.
 */
#include "mesh/base/sys_reason.h"

#include <cctype>
#include <cstring>

namespace mesh {

std::string sysReason(int err) {
  std::string s = std::strerror(err);
  // tolower() is defined only for unsigned char values and EOF, hence the inner cast.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace mesh
