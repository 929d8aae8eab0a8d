// A JSON reader that keeps where each value and key stands (line and column,
// both from 1; columns count characters), for documents whose errors must
// point at the fault. Small documents only: the whole tree is built.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "meshproto/result.h"

namespace meshproto::located {

struct Pos {
  std::size_t line = 0;  // 0: no position (a value that came without one)
  std::size_t column = 0;
};

struct Member;

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  Pos pos;
  bool boolean = false;
  std::string text;  // a string's decoded text, a number's own text
  std::vector<Value> items;
  std::vector<Member> members;  // in document order; repeated keys refused
};

struct Member {
  std::string key;
  Pos keyPos;
  Value value;
};

// What a kind is called in errors: "a string", "an array", ...
[[nodiscard]] const char* kindName(Value::Kind kind);

struct ParseError {
  Pos pos;
  std::string message;
};

// The document's one value (white space around it only), or where and why
// it is not JSON. Nesting deeper than 32 is refused.
[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text);

}  // namespace meshproto::located
