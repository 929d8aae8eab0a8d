// Feeds bytes to the metrics listeners' request reader. Whatever the bytes,
// the head's end is the first blank line (unless a bare LF or CR comes
// first), and a head that parses names a method token and a path without
// its query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "meshproto/http_request.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto found = meshproto::requestHeadEnd(bytes);
  if (!found) {
    // Refused only for a line end that the grammar can never take.
    check(bytes.find('\n') != std::string_view::npos || bytes.find('\r') != std::string_view::npos);
    check(!meshproto::parseRequestHead(bytes));
    return 0;
  }
  std::size_t end = *found;
  if (end == 0) {
    check(bytes.find("\r\n\r\n") == std::string_view::npos);
    // A head without its blank line is refused, not read past.
    check(!meshproto::parseRequestHead(bytes) || bytes.ends_with("\r\n\r\n"));
    return 0;
  }
  check(end >= 4 && bytes.substr(end - 4, 4) == "\r\n\r\n");
  check(bytes.find("\r\n\r\n") == end - 4);
  auto head = meshproto::parseRequestHead(bytes.substr(0, end));
  if (!head) {
    check(!head.error().message.empty());
    return 0;
  }
  check(head->size == end);
  check(!head->method.empty() && head->method.find_first_of(" \r\n") == std::string::npos);
  check(!head->path.empty() && head->path.front() == '/');
  check(head->path.find_first_of("? \r\n") == std::string::npos);
  return 0;
}
