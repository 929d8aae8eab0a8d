// Member order: ECMAScript's property order and RFC 8785's key order.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "jsjson/member_order.h"
#include "jsjson/utf8.h"
#include "jsjson/writer.h"

namespace trainhelper::jsjson {

namespace {

// Reads a text as UTF-16 code units, one at a time.
class Units {
 public:
  explicit Units(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool done() const { return pending_ == 0 && p_ == end_; }

  // Requires !done().
  char16_t next() {
    if (pending_ != 0) {
      char16_t unit = pending_;
      pending_ = 0;
      return unit;
    }
    char32_t cp;
    int size = utf8::sequence(p_, end_, &cp);
    if (size == 0) {
      cp = 0xFFFD;
      size = 1;
    }
    p_ += size;
    if (cp < 0x10000) return static_cast<char16_t>(cp);
    pending_ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return static_cast<char16_t>(0xD7C0 + (cp >> 10));
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
  char16_t pending_ = 0;
};

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Negative, zero or positive as a sorts before, with or after b by UTF-16
// code units.
int utf16Compare(std::string_view a, std::string_view b) {
  // ASCII sorts the same as bytes and as code units.
  if (isAscii(a) && isAscii(b)) return a.compare(b);
  Units ua(a), ub(b);
  while (!ua.done() && !ub.done()) {
    char16_t x = ua.next(), y = ub.next();
    if (x != y) return x < y ? -1 : 1;
  }
  return ua.done() ? (ub.done() ? 0 : -1) : 1;
}

}  // namespace

std::optional<std::uint32_t> arrayIndex(std::string_view key) {
  if (key.empty() || key.size() > 10) return std::nullopt;
  if (key.size() > 1 && key[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value >= 4294967295ULL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::u16string toUTF16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  Units units(text);
  while (!units.done()) out.push_back(units.next());
  return out;
}

bool utf16Less(std::string_view a, std::string_view b) {
  return utf16Compare(a, b) < 0;
}

std::vector<kv> jsOrder(const std::vector<kv>& members) {
  std::vector<const kv*> ordered;
  if (!order::appendJs(members, ordered)) return members;  // already in order
  std::vector<kv> out;
  out.reserve(ordered.size());
  for (const kv* m : ordered) out.push_back(*m);
  return out;
}

bool order::appendJs(const std::vector<kv>& members, std::vector<const kv*>& out) {
  // Only keys that begin with a digit can be indices; most objects have none.
  auto isIndex = [](const std::string& k) {
    return !k.empty() && k[0] >= '0' && k[0] <= '9' && arrayIndex(k).has_value();
  };
  std::size_t start = out.size();
  for (const kv& m : members) {
    if (isIndex(m.k)) out.push_back(&m);
  }
  std::size_t indices = out.size() - start;
  if (indices == 0) return false;
  // Indices have no leading zeros, so the shorter is the smaller and keys of
  // one length sort as their digits do. Different keys never share an index.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
            [](const kv* x, const kv* y) {
              return x->k.size() != y->k.size() ? x->k.size() < y->k.size() : x->k < y->k;
            });
  for (const kv& m : members) {
    if (!isIndex(m.k)) out.push_back(&m);
  }
  return true;
}

void order::appendCanonical(const std::vector<kv>& members, std::vector<const kv*>& out) {
  std::size_t start = out.size();
  for (const kv& m : members) {
    if (m.k != "signature") out.push_back(&m);
  }
  // Stable: equal keys keep the order of their places in the list.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
            [](const kv* x, const kv* y) {
              int c = utf16Compare(x->k, y->k);
              return c < 0 || (c == 0 && x < y);
            });
}

}  // namespace trainhelper::jsjson
