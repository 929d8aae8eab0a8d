// Parse: strict RFC 8259 JSON into V, without recursion.
//
// Open arrays and objects sit on an explicit stack, so the depth of the input
// costs heap, not call frames. The elements and members of open containers
// gather in two shared scratch lists and move into their container when it
// closes, which sizes every container's list exactly once.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "jsjson/arena.h"
#include "jsjson/number_syntax.h"
#include "jsjson/utf8.h"
#include "jsjson/value.h"

namespace trainhelper::jsjson {

namespace {

constexpr std::size_t kMaxDepth = 10000;

// Objects with up to this many members find repeated keys by comparing.
constexpr std::size_t kLinearMembers = 16;

// The length and first bytes of a key: equal keys have equal tags.
std::uint64_t keyTag(const std::string& key) {
  std::uint64_t head = 0;
  std::memcpy(&head, key.data(), std::min<std::size_t>(key.size(), 7));
  return head ^ (static_cast<std::uint64_t>(key.size()) << 56);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  Parser(const char* begin, const char* end) : begin_(begin), p_(begin), end_(end) {}

  Result<V*> run();

 private:
  struct Frame {
    V* container;
    std::size_t start;  // where its elements or members begin in the scratch list
  };

  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }
  std::unexpected<Error> fail(const char* what) const;

  bool literal(const char* word, std::size_t size);
  V* number();
  bool string(std::string& out);
  bool escape(std::string& out);
  int hex4(const char* at) const;
  bool key();

  V* closeArray(const Frame& f);
  V* closeObject(const Frame& f);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<Frame> stack_;
  std::vector<V*> elements_;
  std::vector<kv> members_;
};

std::unexpected<Error> Parser::fail(const char* what) const {
  if (p_ >= end_) return std::unexpected<Error>(std::string("unexpected end of input"));
  return std::unexpected<Error>(std::string(what) + " at byte " + std::to_string(p_ - begin_));
}

bool Parser::literal(const char* word, std::size_t size) {
  if (static_cast<std::size_t>(end_ - p_) < size || std::memcmp(p_, word, size) != 0) return false;
  p_ += size;
  return true;
}

V* Parser::number() {
  const char* start = p_;
  // Plain integers of up to 15 digits are exact in a double: read them while
  // scanning. Anything else goes to the full scanner and conversion.
  const char* q = p_;
  bool negative = q < end_ && *q == '-';
  if (negative) ++q;
  const char* digits = q;
  std::uint64_t whole = 0;
  while (q < end_ && q - digits < 16 && *q >= '0' && *q <= '9') {
    whole = whole * 10 + static_cast<std::uint64_t>(*q - '0');
    ++q;
  }
  std::ptrdiff_t count = q - digits;
  bool more = q < end_ && ((*q >= '0' && *q <= '9') || *q == '.' || *q == 'e' || *q == 'E');
  if (count > 0 && count < 16 && !more && (*digits != '0' || count == 1)) {
    p_ = q;
    double value = static_cast<double>(whole);
    return Num(negative ? -value : value);
  }
  const char* stop = numsyntax::scanJSON(start, end_);
  if (stop == nullptr) return nullptr;
  p_ = stop;
  return Num(
      numsyntax::decimalValue(std::string_view(start, static_cast<std::size_t>(stop - start))));
}

int Parser::hex4(const char* at) const {
  if (end_ - at < 4) return -1;
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexValue(at[i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// At a backslash inside a string.
bool Parser::escape(std::string& out) {
  if (end_ - p_ < 2) return false;
  char c = p_[1];
  p_ += 2;
  switch (c) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      p_ -= 2;
      return false;
  }
  int unit = hex4(p_);
  if (unit < 0) return false;
  p_ += 4;
  if (unit >= 0xD800 && unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
    int low = hex4(p_ + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      p_ += 6;
      utf8::append(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                            (static_cast<char32_t>(low) - 0xDC00));
      return true;
    }
  }
  if (unit >= 0xD800 && unit <= 0xDFFF) {
    out += utf8::kReplacement;  // a surrogate that is not half of a pair
  } else {
    utf8::append(out, static_cast<char32_t>(unit));
  }
  return true;
}

// At the opening double quote; leaves p_ after the closing one. Runs of
// plain ASCII and well-formed UTF-8 are appended whole.
bool Parser::string(std::string& out) {
  ++p_;
  auto* end = reinterpret_cast<const unsigned char*>(end_);
  for (;;) {
    const char* run = p_;
    for (;;) {
      p_ += utf8::plainRun(p_, end_);
      if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x80) break;
      char32_t cp;
      int size = utf8::sequence(reinterpret_cast<const unsigned char*>(p_), end, &cp);
      if (size == 0) break;
      p_ += size;
    }
    out.append(run, static_cast<std::size_t>(p_ - run));
    if (p_ >= end_) return false;
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!escape(out)) return false;
    } else if (c < 0x20) {
      return false;
    } else {
      out += utf8::kReplacement;  // a byte that starts no well-formed sequence
      ++p_;
    }
  }
}

// A member's key and its colon, at the key's opening quote.
bool Parser::key() {
  if (p_ >= end_ || *p_ != '"') return false;
  members_.emplace_back();
  if (!string(members_.back().k)) return false;
  skipSpace();
  if (p_ >= end_ || *p_ != ':') return false;
  ++p_;
  return true;
}

V* Parser::closeArray(const Frame& f) {
  f.container->arr.assign(elements_.begin() + static_cast<std::ptrdiff_t>(f.start),
                          elements_.end());
  elements_.resize(f.start);
  return f.container;
}

// Moves the object's members out of the scratch list the way Set adds them: a
// repeated key keeps its first position and takes the last value.
V* Parser::closeObject(const Frame& f) {
  std::vector<kv>& out = f.container->obj;
  std::size_t count = members_.size() - f.start;
  out.reserve(count);
  auto first = members_.begin() + static_cast<std::ptrdiff_t>(f.start);
  if (count <= kLinearMembers) {
    // Few members: compare each key with those kept so far, cheap tags first.
    std::uint64_t tags[kLinearMembers];
    for (auto m = first; m != members_.end(); ++m) {
      std::uint64_t tag = keyTag(m->k);
      bool seen = false;
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (tags[i] == tag && out[i].k == m->k) {
          out[i].v = m->v;
          seen = true;
          break;
        }
      }
      if (!seen) {
        tags[out.size()] = tag;
        out.push_back(std::move(*m));
      }
    }
  } else {
    // An open-addressing table of positions in out. out never grows past its
    // reserved size, so its keys stay where they are while the table is used.
    std::size_t slots = 16;
    while (slots < count * 2) slots *= 2;
    std::vector<std::uint32_t> table(slots, UINT32_MAX);
    std::hash<std::string_view> hash;
    for (auto m = first; m != members_.end(); ++m) {
      std::size_t i = hash(m->k) & (slots - 1);
      while (table[i] != UINT32_MAX && out[table[i]].k != m->k) i = (i + 1) & (slots - 1);
      if (table[i] != UINT32_MAX) {
        out[table[i]].v = m->v;
      } else {
        table[i] = static_cast<std::uint32_t>(out.size());
        out.push_back(std::move(*m));
      }
    }
  }
  members_.erase(first, members_.end());
  return f.container;
}

Result<V*> Parser::run() {
  V* value = nullptr;
  skipSpace();
  for (;;) {
    // A value is expected at p_.
    if (p_ >= end_) return fail("value expected");
    switch (*p_) {
      case '{':
      case '[': {
        if (stack_.size() >= kMaxDepth) return fail("nesting deeper than 10000");
        bool isObject = *p_ == '{';
        V* container = arena::make();
        container->t = isObject ? kind::object : kind::array;
        stack_.push_back({container, isObject ? members_.size() : elements_.size()});
        ++p_;
        skipSpace();
        if (p_ < end_ && *p_ == (isObject ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
          value = container;
          break;
        }
        if (isObject) {
          if (!key()) return fail("member expected");
          skipSpace();
        }
        continue;
      }
      case '"': {
        V* s = arena::make();
        s->t = kind::string;
        if (!string(s->s)) return fail("bad string");
        value = s;
        break;
      }
      case 't':
        if (!literal("true", 4)) return fail("bad literal");
        value = Bool(true);
        break;
      case 'f':
        if (!literal("false", 5)) return fail("bad literal");
        value = Bool(false);
        break;
      case 'n':
        if (!literal("null", 4)) return fail("bad literal");
        value = Null();
        break;
      default:
        value = number();
        if (value == nullptr) return fail("value expected");
        break;
    }
    // A value is complete: place it in its container, closing every container
    // that ends here, until one wants another element or member.
    for (;;) {
      if (stack_.empty()) {
        skipSpace();
        if (p_ != end_) return std::unexpected<Error>(std::string("not JSON"));
        return value;
      }
      Frame f = stack_.back();
      bool isObject = f.container->t == kind::object;
      if (isObject) {
        members_.back().v = value;
      } else {
        elements_.push_back(value);
      }
      skipSpace();
      if (p_ >= end_) return fail("unterminated");
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        if (isObject) {
          if (!key()) return fail("member expected");
          skipSpace();
        }
        break;
      }
      if (*p_ != (isObject ? '}' : ']')) return fail("comma or end expected");
      ++p_;
      stack_.pop_back();
      value = isObject ? closeObject(f) : closeArray(f);
    }
  }
}

}  // namespace

Result<V*> Parse(std::string_view text) {
  return Parser(text.data(), text.data() + text.size()).run();
}

}  // namespace trainhelper::jsjson
