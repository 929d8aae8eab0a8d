// Fuzz target of the JSON parser and writers. Any input: no crash, no leak;
// and whatever Parse accepts, Stringify and Canonical write as text that
// parses again and writes back to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jsjson/number.h"
#include "jsjson/value.h"
#include "jsjson/writer.h"

namespace {

using namespace trainhelper::jsjson;

[[noreturn]] void broken(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// The text parses and writes back to itself in the given mode.
void checkFixedPoint(const std::string& text, bool canonical) {
  auto again = Parse(text);
  if (!again) broken("written text does not parse", text);
  std::string rewritten;
  writeVal(rewritten, *again, canonical);
  if (rewritten != text) broken("written text does not write back to itself", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = Parse(text)) {
    if (*v == nullptr) broken("Parse gave an absent value", text);
    checkFixedPoint(Stringify(*v), false);
    checkFixedPoint(Canonical(*v), true);
    (void)JSString(*v);
  }
  // Any bytes quote as one string, which reads back as the same text once
  // invalid bytes are replaced.
  std::string quoted = jsQuote(text);
  auto s = Parse(quoted);
  if (!s || !IsStr(*s) || jsQuote((*s)->s) != quoted) broken("jsQuote does not read back", text);
  double d = jsToNumber(text);
  if (d == d && jsToNumber(jsNum(d)) != d) broken("jsNum does not read back", text);
  resetValues();
  return 0;
}
