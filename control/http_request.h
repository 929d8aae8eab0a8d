// The head of an HTTP/1.x request, read strictly: a request line of method,
// target and version, then header lines, each ended by CRLF, the head ended
// by an empty line. The metrics listener takes nothing more (no bodies).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "control/result.h"

namespace control {

struct RequestHead {
  std::string method;
  std::string path;  // the target without its query
  bool keepAlive = true;
  std::size_t size = 0;  // bytes of the head, the blank line included
};

// The end of the head in `bytes`: the offset just past the blank line, or 0
// while it has not all come. Fails as soon as a line of it ends in a bare LF
// (or a CR stands without its LF): such a head can never end as the grammar
// wants, and waiting for more would only hold the connection.
[[nodiscard]] Result<std::size_t> requestHeadEnd(std::string_view bytes);

// Parses the head that requestHeadEnd() found (`head` ends with the blank
// line). Fails on anything outside the grammar, an HTTP/1.1 request without
// Host, and a request that announces a body.
[[nodiscard]] Result<RequestHead> parseRequestHead(std::string_view head);

}  // namespace control
