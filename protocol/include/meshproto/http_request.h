// HTTP/1.x message heads, read strictly: a start line, then header lines,
// each ended by CRLF, the head ended by an empty line. Shared by the bounded
// metrics listeners of both programs and the node's HTTP doorway; none of it
// does I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "meshproto/result.h"

namespace meshproto {

// One header line; the value without the white space around it.
struct HttpField {
  std::string name;
  std::string value;
};

// A request head as the grammar gives it, before any meaning is read into
// it: the target is any run of visible characters.
struct HttpRequest {
  std::string method;
  std::string target;
  bool http11 = false;  // HTTP/1.1, else HTTP/1.0
  std::vector<HttpField> fields;
  std::size_t size = 0;  // bytes of the head, the blank line included
};

// The end of the head in `bytes`: the offset just past the blank line, or 0
// while it has not all come. Fails as soon as a line of it ends in a bare LF
// (or a CR stands without its LF): such a head can never end as the grammar
// wants, and waiting for more would only hold the connection.
[[nodiscard]] Result<std::size_t> headEnd(std::string_view bytes);

// The header lines of a head (what follows its start line, up to and
// including the blank line). Fails on a line that is no "name: value" with a
// token name and a value of visible characters, spaces and tabs (folded
// lines included).
[[nodiscard]] Result<std::vector<HttpField>> parseFieldLines(std::string_view lines);

// Parses the head that headEnd() found (`head` ends with the blank line).
[[nodiscard]] Result<HttpRequest> parseHttpRequest(std::string_view head);

// ASCII letter case ignored.
[[nodiscard]] bool equalsNoCase(std::string_view a, std::string_view b);
// Whether a comma-separated field value lists `option` (letter case ignored).
[[nodiscard]] bool listsOption(std::string_view value, std::string_view option);
// A token of RFC 9110 (method and header names).
[[nodiscard]] bool isToken(std::string_view s);

// What a metrics listener takes: an origin-form target, Host on HTTP/1.1,
// no body.
struct RequestHead {
  std::string method;
  std::string path;  // the target without its query
  bool keepAlive = true;
  std::size_t size = 0;  // bytes of the head, the blank line included
};

// Old name of headEnd() for request heads.
[[nodiscard]] inline Result<std::size_t> requestHeadEnd(std::string_view bytes) {
  return headEnd(bytes);
}

// Parses the head that headEnd() found. Fails on anything outside the
// grammar, a target that is not a path, an HTTP/1.1 request without Host,
// and a request that announces a body.
[[nodiscard]] Result<RequestHead> parseRequestHead(std::string_view head);

}  // namespace meshproto
