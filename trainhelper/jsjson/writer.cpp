// writeVal, Stringify, Canonical and jsQuote.
//
// The writer keeps open arrays and objects on an explicit stack, so a value
// nested as deep as Parse allows costs no call depth. Reordered member lists
// are lists of pointers in one shared scratch list; the value itself is never
// changed.
#include <string>
#include <vector>

#include "jsjson/member_order.h"
#include "jsjson/number_buffer.h"
#include "jsjson/utf8.h"
#include "jsjson/writer.h"

namespace trainhelper::jsjson {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendQuoted(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  out.push_back('"');
  for (;;) {
    std::size_t run = utf8::plainRun(p, end);
    out.append(p, run);
    p += run;
    if (p >= end) break;
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      char32_t cp;
      int size = utf8::sequence(reinterpret_cast<const unsigned char*>(p),
                                reinterpret_cast<const unsigned char*>(end), &cp);
      if (size == 0) {
        out += utf8::kReplacement;
        ++p;
      } else {
        out.append(p, static_cast<std::size_t>(size));
        p += size;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, 6);
      }
    }
  }
  out.push_back('"');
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
          out_.push_back(']');
          stack_.pop_back();
          continue;
        }
        if (f.next != 0) out_.push_back(',');
        write(f.v->arr[f.next++]);  // may add a frame; f is not used after
        continue;
      }
      if (f.next == f.count) {
        out_.push_back('}');
        if (f.ordered) order_.resize(f.orderStart);
        stack_.pop_back();
        continue;
      }
      if (f.next != 0) out_.push_back(',');
      const kv* m = f.ordered ? order_[f.orderStart + f.next] : &f.v->obj[f.next];
      ++f.next;
      appendQuoted(out_, m->k);
      out_.push_back(':');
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
      out_ += "null";
      return;
    }
    switch (v->t) {
      case kind::null:
        out_ += "null";
        return;
      case kind::boolean:
        out_ += v->b ? "true" : "false";
        return;
      case kind::number: {
        if (v->n - v->n != 0) {  // NaN or an infinity
          out_ += "null";
          return;
        }
        char buffer[kNumTextMax];
        out_.append(buffer, writeNum(buffer, v->n));
        return;
      }
      case kind::string:
        appendQuoted(out_, v->s);
        return;
      case kind::array:
        out_.push_back('[');
        stack_.push_back({v, 0, v->arr.size(), 0, false});
        return;
      case kind::object: {
        out_.push_back('{');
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

  std::string& out_;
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
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

}  // namespace trainhelper::jsjson
