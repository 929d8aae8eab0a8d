// Constructors, predicates and accessors of V.
#include <cmath>
#include <utility>

#include "jsjson/arena.h"
#include "jsjson/number.h"
#include "jsjson/value.h"

namespace trainhelper::jsjson {

V* Null() {
  // Relies on make() giving a value whose kind is already null; the other constructors overwrite
  // the kind.
  return arena::make();
}

V* Bool(bool b) {
  V* v = arena::make();
  v->t = kind::boolean;
  v->b = b;
  return v;
}

V* Num(double n) {
  V* v = arena::make();
  v->t = kind::number;
  v->n = n;
  return v;
}

V* Str(std::string s) {
  V* v = arena::make();
  v->t = kind::string;
  v->s = std::move(s);
  return v;
}

V* Arr(std::vector<V*> elements) {
  V* v = arena::make();
  v->t = kind::array;
  v->arr = std::move(elements);
  return v;
}

V* Obj(std::vector<kv> members) {
  V* v = arena::make();
  v->t = kind::object;
  // An upper bound: repeated keys leave fewer members than were passed in.
  v->obj.reserve(members.size());
  // Set searches the members added so far, so the cost grows with the square of the count. Members
  // a=1, b=2, a=3 become a=3, b=2.
  for (kv& m : members) Set(v, m.k, m.v);
  return v;
}

V* StrList(const std::vector<std::string>& texts) {
  V* v = arena::make();
  v->t = kind::array;
  v->arr.reserve(texts.size());
  for (const std::string& text : texts) v->arr.push_back(Str(text));
  return v;
}

bool IsObj(const V* v) {
  return v != nullptr && v->t == kind::object;
}
bool IsArr(const V* v) {
  return v != nullptr && v->t == kind::array;
}
bool IsStr(const V* v) {
  return v != nullptr && v->t == kind::string;
}
bool IsNum(const V* v) {
  return v != nullptr && v->t == kind::number;
}
bool IsBool(const V* v) {
  return v != nullptr && v->t == kind::boolean;
}
bool Nullish(const V* v) {
  return v == nullptr || v->t == kind::null;
}

bool Truthy(const V* v) {
  if (v == nullptr) return false;
  switch (v->t) {
    case kind::null:
      return false;
    case kind::boolean:
      return v->b;
    case kind::number:
      // NaN compares unequal to 0, so it needs its own test; -0 equals 0 and is false.
      return v->n != 0 && !std::isnan(v->n);
    case kind::string:
      return !v->s.empty();
    case kind::array:
    case kind::object:
      return true;
  }
  return false;
}

bool isInteger(const V* v) {
  // An infinity equals its own truncation, so only the isfinite test keeps it out.
  return IsNum(v) && std::isfinite(v->n) && std::trunc(v->n) == v->n;
}

V* Get(const V* v, std::string_view key) {
  if (!IsObj(v)) return nullptr;
  for (const kv& m : v->obj) {
    // May itself be null when the member was stored with an absent value, which callers can't tell
    // from a missing key.
    if (m.k == key) return m.v;
  }
  return nullptr;
}

void Set(V* object, std::string_view key, V* value) {
  if (!IsObj(object)) return;  // no caller sets members on anything else
  for (kv& m : object->obj) {
    if (m.k == key) {
      m.v = value;
      return;
    }
  }
  // Appending may reallocate the list, so pointers or references to its kv entries don't outlast
  // this call; the V pointers they hold stay good.
  object->obj.push_back(kv{std::string(key), value});
}

namespace {

// ToString of anything but an array.
void appendScalar(std::string& out, const V* v) {
  // Reached only for an absent root, since the array walk skips absent elements before calling
  // here.
  if (v == nullptr) {
    out += "undefined";
    return;
  }
  switch (v->t) {
    case kind::null:
      out += "null";
      return;
    case kind::boolean:
      out += v->b ? "true" : "false";
      return;
    case kind::number:
      out += jsNum(v->n);
      return;
    case kind::string:
      out += v->s;
      return;
    case kind::array:  // handled by the caller
      return;
    case kind::object:
      out += "[object Object]";
      return;
  }
}

// Array.prototype.join with ",": absent and null elements give the empty
// text, nested arrays flatten. Open arrays wait on an explicit stack.
void appendJSString(std::string& out, const V* v) {
  if (!IsArr(v)) {
    appendScalar(out, v);
    return;
  }
  struct Frame {
    const V* array;
    std::size_t next;
  };
  std::vector<Frame> stack{{v, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    // Also ends an empty array at once, adding no text: [1,[],2] gives "1,,2".
    if (f.next == f.array->arr.size()) {
      stack.pop_back();
      continue;
    }
    // Written before the element is looked at, so a skipped one still keeps its place: [1,null,2]
    // gives "1,,2".
    if (f.next != 0) out += ',';
    // Advancing before a nested array is pushed lets this frame resume at the following element
    // once the nested one is popped.
    const V* e = f.array->arr[f.next++];
    if (IsArr(e)) {
      // The push may move the frames to new storage, leaving f dangling.
      stack.push_back({e, 0});  // f is not used after this
    } else if (!Nullish(e)) {
      appendScalar(out, e);
    }
  }
}

}  // namespace

std::string JSString(const V* v) {
  std::string out;
  appendJSString(out, v);
  return out;
}

}  // namespace trainhelper::jsjson
