/*
 * Parses JSON by recursive descent into a tree that records where each value and key began. The
 * reader walks the text once, and advance() moves the index, line and column together. value()
 * looks at the first byte and hands over to the reader of that kind; objects and arrays call it
 * again one level deeper. The first error is passed up unchanged and ends the parse.
 */
#include "located_json.h"

#include <cstdint>
#include <optional>

namespace meshproto::located {

namespace {

constexpr int kMaxDepth = 32;

// Holds just a view of the text, so the text must outlive the reader. The values it returns own
// copies of what they need.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::expected<Value, ParseError> document() {
    skipSpace();
    auto v = value(0);
    if (!v) return v;
    skipSpace();
    if (i_ < s_.size()) return error("text after the end of the document");
    return v;
  }

 private:
  // Reports the place where reading stopped; errorAt() is for faults better shown at an earlier
  // place, such as a string's opening quote.
  std::unexpected<ParseError> error(std::string message) const {
    return std::unexpected(ParseError{here(), std::move(message)});
  }
  std::unexpected<ParseError> errorAt(Pos pos, std::string message) const {
    return std::unexpected(ParseError{pos, std::move(message)});
  }
  Pos here() const { return Pos{line_, column_}; }

  // The caller must have checked that a byte is left. Each move goes through here, or later
  // positions would be wrong. For a two-byte character such as 0xC3 0xA9 the column grows by one:
  // the second byte matches 0x80 under the mask 0xC0.
  void advance() {
    unsigned char c = static_cast<unsigned char>(s_[i_++]);
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column_;  // a continuation byte belongs to the character before
    }
  }

  void skipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      advance();
    }
  }

  // Moves on only after a full match, so a failed try leaves the position for the next one. What
  // follows the word is not looked at: in "truex" the x is refused later, by whoever expects a
  // comma, a bracket or the end.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    for (std::size_t k = 0; k < word.size(); ++k) advance();
    return true;
  }

  std::expected<Value, ParseError> value(int depth) {
    if (i_ >= s_.size()) return error("the document ends where a value should be");
    Value v;
    v.pos = here();
    char c = s_[i_];
    if (c == '{' || c == '[') {
      // The outermost value has depth 0, so 32 nested containers pass and the 33rd is refused.
      // This bounds the recursion, and with it the stack. Plain values are not checked, as they do
      // not recurse.
      if (depth >= kMaxDepth) return error("nested too deeply");
      return c == '{' ? object(std::move(v), depth) : array(std::move(v), depth);
    }
    if (c == '"') {
      auto t = string();
      if (!t) return std::unexpected(t.error());
      v.kind = Value::Kind::String;
      v.text = std::move(*t);
      return v;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(std::move(v));
    if (literal("true")) {
      v.kind = Value::Kind::Bool;
      v.boolean = true;
      return v;
    }
    if (literal("false")) {
      v.kind = Value::Kind::Bool;
      return v;
    }
    // A new Value is already of kind Null, so nothing has to be set.
    if (literal("null")) return v;
    return error("not JSON: a value should be here");
  }

  std::expected<Value, ParseError> object(Value v, int depth) {
    v.kind = Value::Kind::Object;
    advance();  // {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      advance();
      return v;
    }
    for (;;) {
      // After a comma the loop comes back here and insists on a key, so {"a":1,} is refused.
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != '"')
        return error("not JSON: a key in quotes should be here");
      Member m;
      m.keyPos = here();
      auto key = string();
      if (!key) return std::unexpected(key.error());
      m.key = std::move(*key);
      for (const Member& other : v.members) {
        if (other.key == m.key) return errorAt(m.keyPos, "the key \"" + m.key + "\" comes twice");
      }
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return error("not JSON: ':' should be here");
      advance();
      skipSpace();
      auto item = value(depth + 1);
      if (!item) return item;
      m.value = std::move(*item);
      v.members.push_back(std::move(m));
      skipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        advance();
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        advance();
        return v;
      }
      return error("not JSON: ',' or '}' should be here");
    }
  }

  std::expected<Value, ParseError> array(Value v, int depth) {
    v.kind = Value::Kind::Array;
    advance();  // [
    skipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      advance();
      return v;
    }
    for (;;) {
      skipSpace();
      // After a comma a value must follow: in [1,] the closing bracket reaches value(), which
      // refuses it.
      auto item = value(depth + 1);
      if (!item) return item;
      v.items.push_back(std::move(*item));
      skipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        advance();
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        advance();
        return v;
      }
      return error("not JSON: ',' or ']' should be here");
    }
  }

  // Checks the grammar but converts nothing: the text is kept as written, so no precision is lost
  // here and 1e999 passes. Range checks are left to whoever converts it.
  std::expected<Value, ParseError> number(Value v) {
    v.kind = Value::Kind::Number;
    std::size_t start = i_;
    auto digits = [&] {
      std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
      return i_ > from;
    };
    if (s_[i_] == '-') advance();
    // A leading zero stands alone. In 012 the number ends after the 0, and the caller then refuses
    // the 1.
    if (i_ < s_.size() && s_[i_] == '0') {
      advance();
    } else if (!digits()) {
      return error("not JSON: a number should be here");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      advance();
      if (!digits()) return error("not JSON: digits should follow '.'");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      advance();
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
      if (!digits()) return error("not JSON: digits should follow the exponent");
    }
    v.text = std::string(s_.substr(start, i_ - start));
    return v;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, which string() ensures. For example,
  // 0x20AC takes the three-byte branch and becomes 0xE2 0x82 0xAC.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Four hex digits, or nothing where they stop (the caller says so there).
  std::optional<std::uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      // The digits before this one are already consumed, so the caller's error points at the
      // character that is not hex.
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
      advance();
    }
    return v;
  }

  static constexpr const char* kNoHex = "not JSON: four hex digits should follow \\u";

  std::expected<std::string, ParseError> string() {
    Pos start = here();
    advance();  // "
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return errorAt(start, "not JSON: the string has no closing quote");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        advance();
        return out;
      }
      // Refuses raw line breaks and tabs too; they have to be written as escapes.
      if (c < 0x20) return error("not JSON: a control character in a string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        advance();
        continue;
      }
      advance();
      if (i_ >= s_.size()) return errorAt(start, "not JSON: the string has no closing quote");
      char e = s_[i_];
      // The two tables run in parallel: the letter at index k of the first stands for the byte at
      // index k of the second, as n at 5 for a line feed.
      const std::string_view simple = "\"\\/bfnrt";
      const std::string_view meant = "\"\\/\b\f\n\r\t";
      if (auto k = simple.find(e); k != std::string_view::npos) {
        out.push_back(meant[k]);
        advance();
        continue;
      }
      if (e != 'u') return error("not JSON: an unknown escape in a string");
      advance();
      auto cp = hex4();
      if (!cp) return error(kNoHex);
      if (*cp >= 0xD800 && *cp < 0xDC00) {
        if (!literal("\\u")) return error("not JSON: half of a surrogate pair");
        auto low = hex4();
        if (!low) return error(kNoHex);
        if (*low < 0xDC00 || *low >= 0xE000) return error("not JSON: half of a surrogate pair");
        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
      } else if (*cp >= 0xDC00 && *cp < 0xE000) {
        // A low surrogate with no high one before it has no meaning of its own.
        return error("not JSON: half of a surrogate pair");
      }
      appendUtf8(out, *cp);
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
};

}  // namespace

const char* kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "true or false";
    case Value::Kind::Number:
      return "a number";
    case Value::Kind::String:
      return "a string";
    case Value::Kind::Array:
      return "an array";
    case Value::Kind::Object:
      return "an object";
  }
  // Reached only with a number cast to Kind that names none of its values.
  return "a value";
}

std::expected<Value, ParseError> parse(std::string_view text) {
  return Reader(text).document();
}

}  // namespace meshproto::located
