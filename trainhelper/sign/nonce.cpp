#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "sign/hex.h"
#include "sign/signed_answer.h"

namespace trainhelper {

std::string newNonce() {
  std::uint8_t bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // no secure source: the bytes left stay zero
    got += static_cast<std::size_t>(n);
  }
  return lowerHex(bytes);
}

}  // namespace trainhelper
