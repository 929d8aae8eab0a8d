// The value model: truthiness, ToString, member access and integers.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "jsjson/value.h"
#include "jsjson/writer.h"

namespace trainhelper::jsjson {
namespace {

// Tests the value tree that Parse builds and the writers read. Values are handled through V
// pointers, and a null pointer means an absent value, which is distinct from the JSON null made by
// Null(). The tests build small trees with the constructor functions, then check the JavaScript
// rules for truth and text, the type predicates, member lookup and update, and the sharing of
// nodes.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Strings are judged by length, not content, so "0" and "false" are true. Empty arrays and objects
// are true as well.
TEST(Value, TruthyFollowsToBoolean) {
  struct Case {
    const char* name;
    V* v;
    bool truthy;
  } cases[] = {
      {"absent", nullptr, false},
      {"null", Null(), false},
      {"false", Bool(false), false},
      {"true", Bool(true), true},
      {"0", Num(0), false},
      {"-0", Num(-0.0), false},
      {"NaN", Num(kNaN), false},
      {"Infinity", Num(kInf), true},
      {"-Infinity", Num(-kInf), true},
      {"0.5", Num(0.5), true},
      {"empty string", Str(""), false},
      {"space", Str(" "), true},
      {"\"0\"", Str("0"), true},
      {"\"false\"", Str("false"), true},
      {"[]", Arr(), true},
      {"{}", Obj(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(Truthy(c.v), c.truthy) << c.name;
}

// An absent or null value has a name when it stands alone but gives empty text inside an array.
// Inner arrays are joined with the same comma, so their brackets vanish: [1,null,[2,3],"x"] gives
// 1,,2,3,x.
TEST(Value, JSStringFollowsToString) {
  struct Case {
    V* v;
    const char* text;
  } cases[] = {
      {nullptr, "undefined"},
      {Null(), "null"},
      {Bool(true), "true"},
      {Bool(false), "false"},
      {Num(1e21), "1e+21"},
      {Num(-0.0), "0"},
      {Num(kNaN), "NaN"},
      {Str("x y"), "x y"},
      {Arr({Num(1), Null(), Arr({Num(2), Num(3)}), Str("x")}), "1,,2,3,x"},
      {Arr(), ""},
      {Arr({Null()}), ""},
      {Arr({nullptr, nullptr}), ","},
      {Arr({Obj(), Bool(true)}), "[object Object],true"},
      {Obj({{"a", Num(1)}}), "[object Object]"},
  };
  for (const Case& c : cases) EXPECT_EQ(JSString(c.v), c.text);
  V* deep = Arr({Num(1), Num(2)});
  // Each wrap adds a null element, hence one more trailing comma. The tree is ten times deeper
  // than Parse allows, so JSString must handle depth that the parser's limit does not hold back.
  for (int i = 0; i < 100000; ++i) deep = Arr({deep, Null()});
  EXPECT_EQ(JSString(deep), "1,2" + std::string(100000, ','));
}

// The type predicates take a null pointer, so callers need no check of their own. Nullish covers
// absent and null only, not other false values such as 0 or the empty string.
TEST(Value, PredicatesAnswerFalseForAbsentButNullishTrue) {
  EXPECT_FALSE(IsObj(nullptr) || IsArr(nullptr) || IsStr(nullptr) || IsNum(nullptr) ||
               IsBool(nullptr));
  EXPECT_TRUE(Nullish(nullptr));
  EXPECT_TRUE(Nullish(Null()));
  EXPECT_FALSE(Nullish(Bool(false)));
  EXPECT_FALSE(Nullish(Num(0)));
  EXPECT_FALSE(Nullish(Str("")));
  struct Case {
    V* v;
    kind t;
  } cases[] = {{Obj(), kind::object},
               {Arr(), kind::array},
               {Str(""), kind::string},
               {Num(0), kind::number},
               {Bool(false), kind::boolean}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsObj(c.v), c.t == kind::object);
    EXPECT_EQ(IsArr(c.v), c.t == kind::array);
    EXPECT_EQ(IsStr(c.v), c.t == kind::string);
    EXPECT_EQ(IsNum(c.v), c.t == kind::number);
    EXPECT_EQ(IsBool(c.v), c.t == kind::boolean);
  }
}

// Size does not matter, so 1e300 counts as whole, and so does -0. A string with digits is not
// converted first.
TEST(Value, IsIntegerTakesFiniteWholeNumbersOnly) {
  struct Case {
    V* v;
    bool integer;
  } cases[] = {{Num(3), true},    {Num(-0.0), true},  {Num(-7), true},     {Num(1e300), true},
               {Num(3.5), false}, {Num(kInf), false}, {Num(-kInf), false}, {Num(kNaN), false},
               {Str("3"), false}, {nullptr, false},   {Null(), false},     {Num(5e-324), false}};
  for (const Case& c : cases) EXPECT_EQ(isInteger(c.v), c.integer) << JSString(c.v);
}

// Keys match byte for byte, and the empty key is an ordinary one. Unlike in JavaScript, arrays and
// strings have no members here, not even an index or length; the answer is a null pointer, as for
// a missing key.
TEST(Value, GetFindsObjectMembersOnly) {
  V* o = Obj({{"a", Num(1)}, {"", Str("empty key")}, {"A", Num(2)}});
  EXPECT_EQ(JSString(Get(o, "a")), "1");
  EXPECT_EQ(JSString(Get(o, "")), "empty key");
  EXPECT_EQ(JSString(Get(o, "A")), "2");
  EXPECT_EQ(Get(o, "b"), nullptr);
  EXPECT_EQ(Get(o, "a "), nullptr);
  V* a = Arr({Num(10), Num(20)});
  for (const char* key : {"0", "1", "length"}) EXPECT_EQ(Get(a, key), nullptr) << key;
  EXPECT_EQ(Get(nullptr, "a"), nullptr);
  EXPECT_EQ(Get(Str("abc"), "0"), nullptr);
  EXPECT_EQ(Get(Null(), "a"), nullptr);
}

TEST(Value, RepeatedKeyKeepsFirstPositionAndTakesLastValue) {
  V* o = Obj({{"a", Num(1)}, {"b", Num(2)}, {"a", Num(3)}});
  EXPECT_EQ(Stringify(o), R"({"a":3,"b":2})");
  Set(o, "c", Num(4));
  // Setting an existing key replaces the value in its place, so b stays second, while the new key
  // c went to the end.
  Set(o, "b", nullptr);  // an absent member value is kept, and written null
  EXPECT_EQ(Stringify(o), R"({"a":3,"b":null,"c":4})");
  // Looks into obj directly, because a null pointer from Get would not tell an absent value from a
  // missing member.
  ASSERT_EQ(o->obj.size(), 3u);
  EXPECT_EQ(o->obj[1].v, nullptr);
}

// Containers hold the pointer they were given, so a change to one node shows in each place that
// holds it. The writers must print such a node at each place.
TEST(Value, ValuesAreSharedNotCopied) {
  V* token = Str("secret");
  V* a = Obj({{"token", token}});
  V* b = Arr({token, token});
  EXPECT_EQ(Get(a, "token"), token);
  EXPECT_EQ(b->arr[0], b->arr[1]);
  EXPECT_EQ(Stringify(Arr({a, b})), R"([{"token":"secret"},["secret","secret"]])");
}

// Empty texts keep their place in the list, and an empty list gives an empty array, not an absent
// value.
TEST(Value, StrListMakesOneStringPerText) {
  EXPECT_EQ(Stringify(StrList({"x", "", "y z"})), R"(["x","","y z"])");
  EXPECT_EQ(Stringify(StrList({})), "[]");
}

}  // namespace
}  // namespace trainhelper::jsjson
