/*
 * Reads the head of an HTTP/1.x request and refuses loose forms instead of repairing them. A
 * caller first uses headEnd to learn where the head stops, then passes just those bytes to a
 * parser. parseRequestHead builds on parseHttpRequest, which takes the request line and leaves the
 * rest to parseFieldLines, and adds the rules on path, Host, body and connection. Nothing is kept
 * between calls.
 */
#include "meshproto/http_request.h"

#include <algorithm>
#include <cctype>

namespace meshproto {

namespace {

bool tokenChar(char c) {
  // The cast matters, since isalnum is undefined for a negative char.
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible characters, spaces and tabs: what a header value may hold.
bool fieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are let through, while control characters other than tab are refused.
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes the first line (without its CRLF) off `rest`.
std::string_view nextLine(std::string_view& rest) {
  auto end = rest.find("\r\n");
  std::string_view line = rest.substr(0, end);
  // `rest` moves past the CRLF, or becomes empty if there is none, so a loop over it always ends.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
  return line;
}

Result<void> parseRequestLine(std::string_view line, HttpRequest& out) {
  auto sp1 = line.find(' ');
  // Without a first space there can be no second, and one test covers both cases. The version is
  // all that follows the second space, so a third space makes it fail the comparison below.
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return fail("malformed request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return fail("malformed method");
  bool visible = std::all_of(target.begin(), target.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
  if (target.empty() || !visible) return fail("malformed target");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail("unsupported version");
  out.http11 = version == "HTTP/1.1";
  out.method = method;
  out.target = target;
  return {};
}

}  // namespace

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Compares whole items of a comma list, ignoring case and outer blanks: "Keep-Alive, Upgrade"
// lists "upgrade" but not "keep".
bool listsOption(std::string_view value, std::string_view option) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (equalsNoCase(trim(value.substr(0, comma)), option)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Returns the length of the head with its blank line, or 0 while that has not arrived. "GET /
// HTTP/1.1\r\n\r\n" gives 14 + 4 = 18. Bad line ends are an error even before the head is
// complete.
Result<std::size_t> headEnd(std::string_view bytes) {
  auto at = bytes.find("\r\n\r\n");
  std::size_t end = at == std::string_view::npos ? 0 : at + 4;
  // Bytes after the blank line are not part of the head and may hold any values, so they are left
  // out of the check.
  std::string_view head = end == 0 ? bytes : bytes.substr(0, end);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return fail("bare LF");
    // A CR as the last byte is no fault yet, because its LF may come with the next read.
    if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] != '\n') return fail("bare CR");
  }
  return end;
}

// Takes the header lines together with the blank line that closes them. A lone "\r\n" is valid and
// gives an empty list.
Result<std::vector<HttpField>> parseFieldLines(std::string_view lines) {
  if (!lines.ends_with("\r\n")) return fail("the head does not end with a blank line");
  lines.remove_suffix(2);  // the blank line; each line below ends with its own CRLF
  std::vector<HttpField> out;
  while (!lines.empty()) {
    std::string_view line = nextLine(lines);
    // nextLine splits only at a full CRLF, so a CR or LF still in the line stood alone.
    if (line.find_first_of("\r\n") != std::string_view::npos) return fail("bare CR or LF");
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail("malformed header line");
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!isToken(name)) return fail("malformed header name");  // also folded lines
    if (!fieldValue(value)) return fail("malformed header value");
    out.push_back({std::string(name), std::string(trim(value))});
  }
  return out;
}

Result<HttpRequest> parseHttpRequest(std::string_view head) {
  HttpRequest out;
  // Must be taken before nextLine, which shortens `head`.
  out.size = head.size();
  if (head.size() < 4 || !head.ends_with("\r\n\r\n")) {
    return fail("the head does not end with a blank line");
  }
  std::string_view line = nextLine(head);
  if (line.find_first_of("\r\n") != std::string_view::npos) return fail("bare CR or LF");
  if (auto r = parseRequestLine(line, out); !r) return std::unexpected(r.error());
  // `head` now starts after the request line. With no headers just the final "\r\n" is left, which
  // is what parseFieldLines expects.
  auto fields = parseFieldLines(head);
  if (!fields) return std::unexpected(fields.error());
  out.fields = std::move(*fields);
  return out;
}

Result<RequestHead> parseRequestHead(std::string_view head) {
  auto request = parseHttpRequest(head);
  if (!request) return std::unexpected(request.error());
  // The target is not empty, as parseRequestLine has made sure, so front() is defined. Full URLs
  // and "*" are refused here, though parseHttpRequest takes them.
  if (request->target.front() != '/') return fail("malformed target");
  RequestHead out;
  out.size = request->size;
  out.method = request->method;
  // The query is cut off: "/a?b=1" gives "/a". Without a '?' the whole target is kept.
  out.path = request->target.substr(0, request->target.find('?'));
  bool host = false;
  bool close = false;      // "Connection: close"
  bool keepAlive = false;  // "Connection: keep-alive" (for HTTP/1.0)
  for (const auto& [name, value] : request->fields) {
    if (equalsNoCase(name, "host")) {
      if (host) return fail("more than one Host");
      host = true;
    } else if (equalsNoCase(name, "content-length")) {
      // Only the exact text "0" passes; even "00" is refused.
      if (value != "0") return fail("a request body is not taken");
    } else if (equalsNoCase(name, "transfer-encoding")) {
      return fail("a request body is not taken");
    } else if (equalsNoCase(name, "connection")) {
      // Joined with the earlier value, because Connection may come in several header lines.
      close = close || listsOption(value, "close");
      keepAlive = keepAlive || listsOption(value, "keep-alive");
    }
  }
  if (request->http11 && !host) return fail("HTTP/1.1 request without Host");
  // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless asked for keep-alive. If
  // both options are listed, close wins.
  out.keepAlive = !close && (request->http11 || keepAlive);
  return out;
}

}  // namespace meshproto
