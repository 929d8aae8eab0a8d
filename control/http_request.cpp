/*
 * Finds the end of an HTTP/1.x request head in received bytes and parses that head strictly.
 * requestHeadEnd comes first: 0 asks for more bytes, another number is the length of the head to
 * pass to parseRequestHead, which takes the request line and then the headers. Malformed input
 * gives an error rather than a repair, and a request that announces a body is refused, so no body
 * has to be read after the head.
 */
#include "control/http_request.h"

#include <algorithm>
#include <cctype>

namespace control {

namespace {

// A token character of RFC 9110.
bool tokenChar(char c) {
  // isalnum is undefined for negative values other than EOF, hence the cast.
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

// Visible characters, spaces and tabs: what a header value may hold.
bool fieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass; DEL and the control characters other than the tab don't.
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether a comma-separated header value lists `option`.
bool lists(std::string_view value, std::string_view option) {
  while (!value.empty()) {
    // Without a comma, substr takes all the rest, so the last item needs no case of its own:
    // "keep-alive, close" is tried as "keep-alive", then as "close" with its space trimmed.
    auto comma = value.find(',');
    if (equalsNoCase(trim(value.substr(0, comma)), option)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

Result<void> parseRequestLine(std::string_view line, RequestHead& head, bool& http11) {
  // "GET /a?b=1 HTTP/1.1" has its spaces at 3 and 10, giving the target /a?b=1 and the path /a. A
  // third space falls into the version, which then matches neither known one.
  auto sp1 = line.find(' ');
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
  if (target.empty() || target.front() != '/' || !visible) return fail("malformed target");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail("unsupported version");
  http11 = version == "HTTP/1.1";
  head.method = method;
  head.path = target.substr(0, target.find('?'));
  return {};
}

}  // namespace

Result<std::size_t> requestHeadEnd(std::string_view bytes) {
  auto at = bytes.find("\r\n\r\n");
  // For the lines "GET / HTTP/1.1" and "Host: a" and the blank line, find gives 23 and the head is
  // 27 bytes long. Bytes beyond it are left unchecked.
  std::size_t end = at == std::string_view::npos ? 0 : at + 4;
  std::string_view head = end == 0 ? bytes : bytes.substr(0, end);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return fail("bare LF");
    // A CR as the last byte so far is let through, since its LF may still be on the way.
    if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] != '\n') return fail("bare CR");
  }
  return end;
}

Result<RequestHead> parseRequestHead(std::string_view head) {
  RequestHead out;
  out.size = head.size();
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
    return fail("the head does not end with a blank line");
  }
  head.remove_suffix(2);  // each line below ends with its own CRLF
  bool first = true;
  bool http11 = false;
  bool host = false;
  bool close = false;      // "Connection: close"
  bool keepAlive = false;  // "Connection: keep-alive" (for HTTP/1.0)
  while (!head.empty()) {
    auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    // The split is at CRLF, so a lone CR or LF could still sit inside the line. Checking here
    // keeps the parser strict without relying on requestHeadEnd.
    if (line.find_first_of("\r\n") != std::string_view::npos) return fail("bare CR or LF");
    if (first) {
      first = false;
      if (auto r = parseRequestLine(line, out, http11); !r) return std::unexpected(r.error());
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail("malformed header line");
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!isToken(name)) return fail("malformed header name");  // also folded lines
    if (!fieldValue(value)) return fail("malformed header value");
    value = trim(value);
    if (equalsNoCase(name, "host")) {
      if (host) return fail("more than one Host");
      host = true;
    } else if (equalsNoCase(name, "content-length")) {
      // Compared as text, so "00" or an empty value is refused too.
      if (value != "0") return fail("a request body is not taken");
    } else if (equalsNoCase(name, "transfer-encoding")) {
      return fail("a request body is not taken");
    } else if (equalsNoCase(name, "connection")) {
      // Connection may come more than once, so the flags add up over the lines.
      close = close || lists(value, "close");
      keepAlive = keepAlive || lists(value, "keep-alive");
    }
  }
  if (http11 && !host) return fail("HTTP/1.1 request without Host");
  // "close" wins over "keep-alive". Otherwise HTTP/1.1 stays open by default, and HTTP/1.0 only
  // when it asked to.
  out.keepAlive = !close && (http11 || keepAlive);
  return out;
}

}  // namespace control
