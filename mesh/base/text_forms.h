// Exact text forms of messages: %q, the HOST:PORT splitter and joiner, and
// address texts; and the UTF-8 helpers behind them.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "meshproto/result.h"

namespace mesh {

// %q: the text in double quotes; `"` and `\` behind a backslash; \a \b \f \n
// \r \t \v; other control characters and bytes that are not valid UTF-8 as
// \xHH; printable characters (letters, marks, numbers, punctuation, symbols,
// the ASCII space) as themselves; every other character as \uHHHH or
// \UHHHHHHHH (lower-case hex).
[[nodiscard]] std::string quote(std::string_view text);

struct HostPort {
  std::string host;
  std::string port;
};
// Splits HOST:PORT (an IPv6 host in square brackets). The host and the port
// may be empty; the port is not checked to be a number. Errors read
// "address TEXT: REASON" ("REASON" alone for the empty text), with the
// reasons "missing port in address", "missing ']' in address", "too many
// colons in address", "unexpected '[' in address", "unexpected ']' in address".
[[nodiscard]] meshproto::Result<HostPort> splitHostPort(std::string_view text);
// HOST:PORT, the host in square brackets when it holds a colon.
[[nodiscard]] std::string joinHostPort(std::string_view host, std::string_view port);

// True for an IPv4 dotted-decimal literal (four parts, no leading zeros) or an
// IPv6 literal without a zone.
[[nodiscard]] bool isIPLiteral(std::string_view text);

// One character decoded from the front of text: its code point and how many
// bytes it took. A byte that does not begin valid UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included) gives U+FFFD with width 1.
struct Rune {
  char32_t code;
  std::size_t width;
};
[[nodiscard]] Rune decodeRune(std::string_view text);
void appendUTF8(std::string& out, char32_t code);

// text without Unicode white space at either end.
[[nodiscard]] std::string_view trimSpace(std::string_view text);

// Lower case by Unicode's simple mappings; invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string lowerText(std::string_view text);
// Equal without regard to letter case, by Unicode's simple case folding.
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);

}  // namespace mesh
