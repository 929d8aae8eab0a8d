// The JSON value of the train helper: a tree of V with ECMAScript's meaning.
//
// A value reference is a `V*`; the null pointer is the absent value, which
// stands for ECMAScript's undefined and is accepted by every operation here.
// Values are made by the constructors below and live in one process-wide
// arena until the process ends (or until resetValues(), for tests and fuzz
// targets). Values are shared by reference, never copied, and are not changed
// after they are placed in a parent, except by Set on an object that is still
// being built.
//
// Thread safety: the helper runs on one thread; none of this is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trainhelper::jsjson {

enum class kind : std::uint8_t {
  null = 0,
  boolean = 1,
  number = 2,
  string = 3,
  array = 4,
  object = 5
};

struct V;

// One object member.
struct kv {
  std::string k;
  V* v = nullptr;
};

struct V {
  kind t = kind::null;
  bool b = false;
  double n = 0;
  std::string s;        // bytes, meant as UTF-8 (valid UTF-8 when made by Parse)
  std::vector<V*> arr;  // elements; an element may be absent (nullptr)
  std::vector<kv> obj;  // members in insertion order, keys unique
};

// Constructors; each gives a new value from the arena.
V* Null();
V* Bool(bool b);
V* Num(double n);
V* Str(std::string s);
V* Arr(std::vector<V*> elements = {});
V* Obj(std::vector<kv> members = {});  // added one by one with Set
V* StrList(const std::vector<std::string>& texts);

// Predicates; an absent value answers false, except for Nullish.
bool IsObj(const V* v);
bool IsArr(const V* v);
bool IsStr(const V* v);
bool IsNum(const V* v);
bool IsBool(const V* v);
bool Nullish(const V* v);
bool Truthy(const V* v);     // ECMAScript ToBoolean
bool isInteger(const V* v);  // a finite number equal to its truncation (-0 counts)

// The first member of an object with this key, byte for byte; absent for a
// missing member, an absent value and every other kind.
V* Get(const V* v, std::string_view key);
// Replaces the value of an existing member in place or appends a member; an
// absent value is stored as the null pointer. Does nothing unless object is an
// object.
void Set(V* object, std::string_view key, V* value);
// ECMAScript ToString.
std::string JSString(const V* v);

// Strict RFC 8259 parse of exactly one value with optional space, tab, line
// feed and carriage return around it (a byte-order mark is an error). Never
// gives an absent value on success. Numbers become the nearest double, any
// number of digits, too large ones infinities; members are added with Set (a
// repeated key keeps its first place and takes its last value); strings come
// out as valid UTF-8: an escaped surrogate that is not half of a pair, and
// each byte that is not part of well-formed UTF-8, become U+FFFD. Opening
// the 10001st nested array or object fails; depth costs no call frames, and
// nothing past the end of text is read. The error text is "not JSON" for
// content after the top-level value; callers only test whether it failed.
Result<V*> Parse(std::string_view text);

// Ends every value made so far, freeing what they hold; the store keeps its
// blocks for the values made next. Only for tests, benchmarks and fuzz targets
// that make values in a loop; no value made before the call may be used after.
void resetValues();

}  // namespace trainhelper::jsjson
