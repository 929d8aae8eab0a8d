/*
 * Quotes, splits, joins, compares and trims texts that may hold any bytes. The character loops
 * take one character from the front with decodeRune() and drop its width from the view; the width
 * is at least 1 for a non-empty text, so these loops end. Invalid bytes come back as U+FFFD with
 * width 1, and each caller decides what to do with them. The address functions work on plain bytes
 * instead.
 */
#include "mesh/base/text_forms.h"

#include <arpa/inet.h>

#include <cstdio>

#include "mesh/base/unicode_tables.h"

namespace mesh {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  // The longest form is \U with eight digits, 11 bytes with the final NUL.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

}  // namespace

Rune decodeRune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The length is tested first, so a sequence cut off at the end of the text is invalid and
  // nothing is read past the end.
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (s.empty()) return {kRuneError, 0};
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // 0xC0 and 0xC1 are left out since they could only begin overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    // For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    char32_t r = (c0 & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    // Overlong forms such as E0 80 80 and the surrogates fall through to the error result.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (c0 & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
    // F4 90 80 80 would be 0x110000, past the last code point.
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {kRuneError, 1};
}

void appendUTF8(std::string& out, char32_t r) {
  auto put = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
  if (r < 0x80) {
    put(r);
  } else if (r < 0x800) {
    put(0xC0 | r >> 6);
    put(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    put(0xE0 | r >> 12);
    put(0x80 | (r >> 6 & 0x3F));
    put(0x80 | (r & 0x3F));
  } else {
    put(0xF0 | r >> 18);
    put(0x80 | (r >> 12 & 0x3F));
    put(0x80 | (r >> 6 & 0x3F));
    put(0x80 | (r & 0x3F));
  }
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    Rune r = decodeRune(text);
    std::string_view raw = text.substr(0, r.width);
    text.remove_prefix(r.width);
    // A real U+FFFD has width 3 and does not come here.
    if (r.code == kRuneError && r.width == 1) {
      appendHex(out, "\\x", static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    if (r.code == '"' || r.code == '\\') {
      out += '\\';
      out += static_cast<char>(r.code);
      continue;
    }
    if (r.code == ' ' || (r.code > ' ' && r.code != 0x7F && unicode::isPrint(r.code))) {
      out += raw;
      continue;
    }
    switch (r.code) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r.code < ' ' || r.code == 0x7F) {
          appendHex(out, "\\x", r.code, 2);
        } else if (r.code < 0x10000) {
          appendHex(out, "\\u", r.code, 4);
        } else {
          appendHex(out, "\\U", r.code, 8);
        }
    }
  }
  out += '"';
  return out;
}

meshproto::Result<HostPort> splitHostPort(std::string_view s) {
  auto fail = [&](std::string_view why) {
    std::string msg =
        s.empty() ? std::string(why) : "address " + std::string(s) + ": " + std::string(why);
    return meshproto::fail(std::move(msg));
  };
  std::size_t i = s.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (s[0] == '[') {
    std::size_t end = s.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == s.size()) return fail("missing port in address");
    // The last colon is not the one right behind "]": "[::1]:80:90" has too many colons, "[::1]x"
    // has no port.
    if (end + 1 != i) {
      if (s[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = s.substr(1, end - 1);
    // j and k make the two checks below skip the one allowed pair of brackets.
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    // An IPv6 address without brackets ends here, since its last group cannot be told from a port.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (s.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (s.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(s.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  out += ':';
  out += port;
  return out;
}

bool isIPLiteral(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  if (s.find('\0') != std::string::npos) return false;
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string lowerText(std::string_view text) {
  std::string out;
  // Only a first guess: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  while (!text.empty()) {
    Rune r = decodeRune(text);
    text.remove_prefix(r.width);
    appendUTF8(out, unicode::toLower(r.code));
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Rune ra = decodeRune(a), rb = decodeRune(b);
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
    // Invalid bytes all decode to U+FFFD, so two different ones count as equal.
    if (ra.code != rb.code && unicode::foldKey(ra.code) != unicode::foldKey(rb.code)) {
      return false;
    }
  }
  return a.empty() && b.empty();
}

namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (!isSpace(r.code)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 character.
    std::size_t start = s.size() - 1;
    // A character has at most four bytes, so this steps back over at most three continuation
    // bytes.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    Rune r = decodeRune(s.substr(start));
    // The bytes stepped over are not one whole character, as in C3 A9 80, so the last byte counts
    // as invalid; U+FFFD is no space and the trimming stops.
    if (r.width != s.size() - start) r = Rune{0xFFFD, 1};
    if (!isSpace(r.code)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

}  // namespace mesh
