// writeVal, Stringify, Canonical and jsQuote.
//
// The writer keeps open arrays and objects on an explicit stack, so a value
// nested as deep as Parse allows costs no call depth. Reordered member lists
// are lists of pointers in one shared scratch list; the value itself is never
// changed.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "jsjson/member_order.h"
#include "jsjson/number_buffer.h"
#include "jsjson/utf8.h"
#include "jsjson/writer.h"

namespace trainhelper::jsjson {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends to a text through a raw pointer: the text is grown ahead in large
// steps, without filling, and cut to what was written when the buffer ends.
class Buffer {
 public:
  explicit Buffer(std::string& text) : text_(text), size_(text.size()), limit_(text.size()) {}
  ~Buffer() { text_.resize(size_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Room for at least n more bytes; advance() says how many were used.
  char* room(std::size_t n) {
    if (limit_ - size_ < n) grow(n);
    return text_.data() + size_;
  }
  void advance(std::size_t n) { size_ += n; }

  void put(char c) {
    *room(1) = c;
    ++size_;
  }
  void put(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    size_ += n;
  }
  template <std::size_t N>
  void put(const char (&literal)[N]) {
    put(literal, N - 1);
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    // Growing fourfold copies less; the bytes past size_ are neither copied
    // nor filled, so pages that are never written are never touched.
    std::size_t wanted = std::max(limit_ * 4, size_ + n + 256);
    text_.resize(size_);
    text_.resize_and_overwrite(wanted, [](char*, std::size_t all) { return all; });
    limit_ = wanted;
  }

  std::string& text_;
  std::size_t size_;
  std::size_t limit_;  // text_.size(): what may be written up to
};

// The longest text of one input byte: a control character as \u00XX.
constexpr std::size_t kMaxGrowth = 6;
// Input taken per round, for which room is made at once.
constexpr std::size_t kChunk = 4096;
// Room beyond kMaxGrowth per byte: an eight-byte store, or the end of a
// UTF-8 sequence, may run a little past a round's input.
constexpr std::size_t kSlack = 8;

void appendQuoted(Buffer& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  out.put('"');
  while (p < end) {
    const char* stop = end - p > static_cast<std::ptrdiff_t>(kChunk) ? p + kChunk : end;
    char* const first = out.room(static_cast<std::size_t>(stop - p) * kMaxGrowth + kSlack);
    char* d = first;
    for (;;) {
      if constexpr (utf8::kWordAtATime) {
        // Store eight bytes, then see how many of them were plain.
        while (stop - p >= 8) {
          std::uint64_t x;
          std::memcpy(&x, p, 8);
          std::memcpy(d, &x, 8);
          std::uint64_t special = utf8::plainMask(x);
          if (special != 0) {
            std::size_t plain = static_cast<std::size_t>(std::countr_zero(special)) >> 3;
            p += plain;
            d += plain;
            break;
          }
          p += 8;
          d += 8;
        }
      }
      while (p < stop && utf8::isPlain(static_cast<unsigned char>(*p))) *d++ = *p++;
      if (p >= stop) break;
      auto c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        char32_t cp;
        int size = utf8::sequence(reinterpret_cast<const unsigned char*>(p),
                                  reinterpret_cast<const unsigned char*>(end), &cp);
        if (size == 0) {
          std::memcpy(d, utf8::kReplacement, 3);
          d += 3;
          ++p;
        } else {
          for (int i = 0; i < size; ++i) *d++ = *p++;
        }
        continue;
      }
      ++p;
      char e = 0;
      switch (c) {
        case '\b':
          e = 'b';
          break;
        case '\t':
          e = 't';
          break;
        case '\n':
          e = 'n';
          break;
        case '\f':
          e = 'f';
          break;
        case '\r':
          e = 'r';
          break;
        case '"':
          e = '"';
          break;
        case '\\':
          e = '\\';
          break;
        default:
          break;
      }
      d[0] = '\\';
      if (e != 0) {
        d[1] = e;
        d += 2;
      } else {
        d[1] = 'u';
        d[2] = '0';
        d[3] = '0';
        d[4] = kHex[c >> 4];
        d[5] = kHex[c & 15];
        d += 6;
      }
    }
    out.advance(static_cast<std::size_t>(d - first));
  }
  out.put('"');
}

class Writer {
 public:
  Writer(std::string& out, bool canonical) : out_(out), canonical_(canonical) {}

  void run(const V* root) {
    write(root);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.v->t == kind::array) {
        if (f.next == f.count) {
          out_.put(']');
          stack_.pop_back();
          continue;
        }
        if (f.next != 0) out_.put(',');
        write(f.v->arr[f.next++]);  // may add a frame; f is not used after
        continue;
      }
      if (f.next == f.count) {
        out_.put('}');
        if (f.ordered) order_.resize(f.orderStart);
        stack_.pop_back();
        continue;
      }
      if (f.next != 0) out_.put(',');
      const kv* m = f.ordered ? order_[f.orderStart + f.next] : &f.v->obj[f.next];
      ++f.next;
      appendQuoted(out_, m->k);
      out_.put(':');
      write(m->v);
    }
  }

 private:
  struct Frame {
    const V* v;
    std::size_t next;
    std::size_t count;
    std::size_t orderStart;  // where its member order begins in order_
    bool ordered;            // members taken from order_, not from the value
  };

  // Writes a scalar whole, or the opening of an array or object and a frame.
  void write(const V* v) {
    if (v == nullptr) {
      out_.put("null");
      return;
    }
    switch (v->t) {
      case kind::null:
        out_.put("null");
        return;
      case kind::boolean:
        if (v->b) {
          out_.put("true");
        } else {
          out_.put("false");
        }
        return;
      case kind::number: {
        if (v->n - v->n != 0) {  // NaN or an infinity
          out_.put("null");
          return;
        }
        char* at = out_.room(kNumTextMax);
        out_.advance(static_cast<std::size_t>(writeNum(at, v->n) - at));
        return;
      }
      case kind::string:
        appendQuoted(out_, v->s);
        return;
      case kind::array:
        out_.put('[');
        stack_.push_back({v, 0, v->arr.size(), 0, false});
        return;
      case kind::object: {
        out_.put('{');
        std::size_t start = order_.size();
        bool ordered = true;
        if (canonical_) {
          order::appendCanonical(v->obj, order_);
        } else {
          ordered = order::appendJs(v->obj, order_);
        }
        std::size_t count = ordered ? order_.size() - start : v->obj.size();
        stack_.push_back({v, 0, count, start, ordered});
        return;
      }
    }
  }

  Buffer out_;
  bool canonical_;
  std::vector<Frame> stack_;
  std::vector<const kv*> order_;
};

}  // namespace

void writeVal(std::string& out, const V* v, bool canonical) {
  Writer(out, canonical).run(v);
}

std::string Stringify(const V* v) {
  std::string out;
  writeVal(out, v, false);
  return out;
}

std::string Canonical(const V* v) {
  std::string out;
  writeVal(out, v, true);
  return out;
}

std::string jsQuote(std::string_view text) {
  std::string out;
  {
    Buffer buffer(out);
    appendQuoted(buffer, text);
  }
  return out;
}

}  // namespace trainhelper::jsjson
