/*
 * Turns a tree of values into indented JSON text. write() starts writeValue() at depth 0; arrays
 * and objects go through writeList(), which calls back into writeValue() one level deeper for each
 * element, so the recursion is as deep as the data is nested. All text is appended to one string,
 * and strings and keys pass through quoteString().
 */
#include "mesh/base/json_writer.h"

#include <charconv>

#include "mesh/base/text_forms.h"

namespace mesh::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void writeValue(std::string& out, const Value& value, int depth);

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Elements stand at depth + 1 and the closing bracket at depth. An empty list stays on one line,
// as [] or {}.
template <typename Items, typename Each>
void writeList(std::string& out, const Items& items, char open, char close, int depth, Each each) {
  out += open;
  if (items.empty()) {
    out += close;
    return;
  }
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    newline(out, depth + 1);
    each(item);
  }
  newline(out, depth);
  out += close;
}

void writeValue(std::string& out, const Value& value, int depth) {
  if (std::holds_alternative<std::nullptr_t>(value.v)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&value.v)) {
    out += *b ? "true" : "false";
  } else if (const std::string* s = std::get_if<std::string>(&value.v)) {
    out += quoteString(*s);
  } else if (const Array* a = std::get_if<Array>(&value.v)) {
    writeList(out, *a, '[', ']', depth, [&](const Value& e) { writeValue(out, e, depth + 1); });
  } else if (const Object* o = std::get_if<Object>(&value.v)) {
    writeList(out, *o, '{', '}', depth, [&](const Member& m) {
      out += quoteString(m.first);
      out += ": ";
      writeValue(out, m.second, depth + 1);
    });
  } else if (const Number* n = std::get_if<Number>(&value.v)) {
    // The shortest form of a double takes at most 24 characters, so the buffer is large enough and
    // the error code needs no check. The form may have an exponent: 100000 becomes 1e+05.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, n->value);
    out.append(buf, r.ptr);
  }
}

}  // namespace

std::string quoteString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    Rune r = decodeRune(text);
    std::string_view raw = text.substr(0, r.width);
    text.remove_prefix(r.width);
    // Width 1 tells an invalid byte from a real U+FFFD, which takes three bytes and is copied as
    // it stands.
    if (r.code == 0xFFFD && r.width == 1) {
      out += "\\ufffd";
      continue;
    }
    switch (r.code) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (r.code < 0x20 || r.code == '<' || r.code == '>' || r.code == '&') {
      out += "\\u00";
      out += kHex[r.code >> 4];
      out += kHex[r.code & 0xF];
    } else if (r.code == 0x2028 || r.code == 0x2029) {
      out += r.code == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out += raw;
    }
  }
  out += '"';
  return out;
}

std::string write(const Value& value) {
  std::string out;
  writeValue(out, value, 0);
  return out;
}

}  // namespace mesh::json
