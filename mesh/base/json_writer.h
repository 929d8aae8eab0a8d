// A small JSON writer with indentation, for the status document.
//
// Output: two spaces of indentation per level, every member and array element
// on a line of its own, ": " between key and value. Strings are escaped as
// JSON requires, and "<", ">", "&", U+2028 and U+2029 as \u escapes; each
// byte that is not valid UTF-8 becomes \ufffd.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mesh::json {

struct Value;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // members in the order written
using Array = std::vector<Value>;

// A number, written as its shortest decimal form that reads back the same.
struct Number {
  double value = 0;
};

struct Value {
  std::variant<std::nullptr_t, bool, std::string, Array, Object, Number> v;
  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
  Value(Number n) : v(n) {}
};

// A JSON string literal of text.
[[nodiscard]] std::string quoteString(std::string_view text);
// The indented form of the value, without a final newline.
[[nodiscard]] std::string write(const Value& value);

}  // namespace mesh::json
