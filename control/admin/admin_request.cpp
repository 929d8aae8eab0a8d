/*
 * Cuts one HTTP request, head and body, off the front of a connection's bytes. frameRequest finds
 * the end of the head, takes out the Content-Length line, passes the rest to meshproto's strict
 * parser, and fills the request only once the whole body is there. Until then it keeps nothing
 * between calls, so the caller passes the same bytes again with more appended. The query is stored
 * as it was sent; queryValue decodes a value when it is asked for.
 */
#include "control/admin/admin_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "meshproto/http_request.h"

namespace control {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result is a view into the caller's text, so it must not outlive it. Text of blanks alone
// comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns 0 to 15, or -1 for a character that is no hex digit; percentDecoded tests for that
// before it does arithmetic.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Never fails: a '%' without two hex digits after it is kept as it stands, so "100%" stays "100%".
// "%2F" becomes 2 * 16 + 15 = 47, which is '/', and '+' becomes a space.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // The form encoding of queries writes a space as '+'; a real plus sign has to arrive as
      // "%2B".
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hexDigit(s[i + 1]) >= 0 &&
               hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      // Steps over the two digits; the loop's own ++i steps over the '%'.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The head's header lines (after the request line), by lower-case name; the
// head was checked by parseRequestHead already.
std::map<std::string, std::string> headerLines(std::string_view head) {
  std::map<std::string, std::string> out;
  auto first = head.find("\r\n");
  // Skips the request line. Each line left must end in CRLF, since the loop cuts at the next one
  // without testing that it exists; frameRequest keeps the last header's CRLF for this reason.
  head.remove_prefix(first + 2);
  while (!head.empty()) {
    auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    auto colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value(trim(line.substr(colon + 1)));
    // emplace leaves an existing entry alone, so a repeated name is appended in order of arrival:
    // "a" then "b" gives "a, b".
    auto [it, fresh] = out.emplace(name, value);
    if (!fresh) it->second += ", " + value;
  }
  return out;
}

// The head without its Content-Length line, for the strict reader (which
// takes no bodies); the length itself goes to `length`. Fails on a length
// that is not a plain number, or stated twice.
bool withoutLength(std::string_view head, std::string& out, std::size_t& length) {
  bool seen = false;
  while (!head.empty()) {
    auto end = head.find("\r\n");
    // The line keeps its CRLF, so the lines copied to `out` still form a head with its closing
    // blank line.
    std::string_view line = head.substr(0, end == std::string_view::npos ? head.size() : end + 2);
    head.remove_prefix(line.size());
    auto colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "content-length") {
      // The 3 stands for the colon and the CRLF. For "Content-Length: 12" and its CRLF, the size
      // is 20 and the colon is at 14, so 3 characters, " 12", go to trim.
      std::string_view value = trim(line.substr(colon + 1, line.size() - colon - 3));
      std::size_t n = 0;
      // from_chars takes no sign or leading blank for an unsigned number and reports overflow
      // through ec. It stops at the first character that is not a digit, so "12abc" is caught by
      // comparing ptr with the end.
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (seen || value.empty() || ec != std::errc() || ptr != value.data() + value.size()) {
        return false;
      }
      seen = true;
      length = n;
      continue;
    }
    out += line;
  }
  return true;
}

}  // namespace

// Names are compared as they were sent, without decoding, and the first match wins. With
// "a=1&since=1h", "since" gives "1h"; a name without '=' gives an empty string, the same as a
// missing one.
std::string AdminRequest::queryValue(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

// Three outcomes: a refusal status, a size above 0 with the request filled in, or both 0, which
// means more bytes are needed. `source` is not set here.
FramedRequest frameRequest(std::string_view bytes, const AdminRequestLimits& limits) {
  FramedRequest f;
  // Only the first maxHeadBytes are searched, so a head that ends beyond the limit counts as
  // unfinished.
  auto end = meshproto::requestHeadEnd(bytes.substr(0, std::min(bytes.size(), limits.maxHeadBytes)));
  if (!end) {
    f.refusal = 400;
    return f;
  }
  if (*end == 0) {
    // With the default limit, 8192 bytes without the end of a head give 431; with fewer, the head
    // may still be completed by the next read.
    if (bytes.size() >= limits.maxHeadBytes) f.refusal = 431;
    return f;
  }
  std::string_view headText = bytes.substr(0, *end);
  std::string bare;
  std::size_t length = 0;
  if (!withoutLength(headText, bare, length)) {
    f.refusal = 400;
    return f;
  }
  auto head = meshproto::parseRequestHead(bare);
  if (!head) {
    f.refusal = 400;
    return f;
  }
  // Tested before waiting for the body, so an oversized one is refused from its stated length
  // alone. It also bounds `length` before it is added to *end below.
  if (length > limits.maxBodyBytes) {
    f.refusal = 413;
    return f;
  }
  if (bytes.size() < *end + length) return f;
  AdminRequest& r = f.request;
  r.method = head->method;
  r.path = head->path;
  // The query is cut from the raw request line: "GET /api/v1/log?since=1h HTTP/1.1" gives the
  // target "/api/v1/log?since=1h" and then the query "since=1h".
  std::string_view line = headText.substr(0, headText.find("\r\n"));
  std::string_view target = line.substr(line.find(' ') + 1);
  target = target.substr(0, target.find(' '));
  if (auto q = target.find('?'); q != std::string_view::npos) r.query = target.substr(q + 1);
  // Leaves off the CRLF of the blank line that closes the head. The original head is used, not
  // `bare`, so Content-Length appears among the headers too.
  r.headers = headerLines(headText.substr(0, headText.size() - 2));
  r.body = bytes.substr(*end, length);
  r.keepAlive = head->keepAlive;
  // The bytes this request takes up; anything after them belongs to what follows on the
  // connection.
  f.size = *end + length;
  return f;
}

}  // namespace control
