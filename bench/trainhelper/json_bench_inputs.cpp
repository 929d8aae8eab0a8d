#include "json_bench_inputs.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "jsjson/number.h"

namespace trainhelper::jsjson::bench {

namespace {

const char* const kWords[] = {"alpha", "build", "gate",   "train", "deploy", "merge",
                              "round", "stage", "runner", "check", "vitest", "ship"};
const char* const kNonAscii[] = {
    "caf\xC3\xA9",      "\xE6\x97\xA5\xE6\x9C\xAC", "na\xC3\xAFve",
    "\xF0\x9F\x9A\x80", "\xD0\x9C\xD0\xB8\xD1\x80", "stra\xC3\x9F\x65"};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void record(std::uint64_t id) {
    out_ += "{\"id\":" + std::to_string(id);
    out_ += ",\"name\":\"" + words(2 + pick(3), " ") + "\"";
    out_ += ",\"text\":\"" + text() + "\"";
    // Dividing by 997 gives fractions that mostly do not end, hence long digit strings, while the
    // mean below, over 128, is exact in at most seven decimals (1/128 = 0.0078125).
    out_ += ",\"score\":" + jsNum(static_cast<double>(pick(1000000)) / 997.0);
    // A value below 2^30 scaled by 2^-40 stays below 2^-10, about 0.00098, so this field exercises
    // small numbers.
    out_ += ",\"ratio\":" + jsNum(std::ldexp(static_cast<double>(pick(1u << 30)), -40));
    // The shift leaves 52 bits, so the integer is below 2^53 and a double holds it exactly.
    out_ += ",\"big\":" + std::to_string(r_() >> 12);
    out_ += ",\"ok\":" + std::string(pick(2) ? "true" : "false");
    out_ += ",\"none\":null";
    out_ += ",\"tags\":[";
    // n is drawn once, in the loop's initializer. It may be 0, which gives an empty array.
    for (std::size_t i = 0, n = pick(5); i < n; ++i)
      out_ += (i ? ",\"" : "\"") + words(1, "") + "\"";
    out_ += "],\"stats\":{\"count\":" + std::to_string(pick(10000)) +
            ",\"mean\":" + jsNum(static_cast<double>(pick(100000)) / 128.0) + ",\"hist\":[";
    for (std::size_t i = 0, n = 3 + pick(6); i < n; ++i)
      out_ += (i ? "," : "") + std::to_string(pick(500));
    // A key from "0" to "19" placed after named ones. JavaScript lists such integer keys ahead of
    // the others, whatever their place in the text.
    out_ += "]},\"" + std::to_string(pick(20)) + "\":\"index key\"";
    // Minutes run from 10 to 59, so they have two digits without padding.
    out_ += ",\"when\":\"2026-12-22T03:" + std::to_string(10 + pick(50)) + ":00Z\"}";
  }

 private:
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(r_() % n); }

  std::string words(std::size_t n, const char* between) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
      s += (i ? between : "") + std::string(kWords[pick(std::size(kWords))]);
    return s;
  }

  std::string text() {
    std::string s = words(4 + pick(12), " ");
    switch (pick(6)) {
      case 0:
        s += " \\\"quoted\\\" \\n next line\\t";
        break;
      case 1:
        s += std::string(" ") + kNonAscii[pick(std::size(kNonAscii))];
        break;
      case 2:
        s += " \\u00e9\\ud83d\\ude00";
        break;
      default:
        break;
    }
    return s;
  }

  std::string& out_;
  std::mt19937_64 r_{20261222};
};

}  // namespace

// The size is tested before each record, so the result passes `bytes` by at most one record and
// the bracket; the extra 1024 bytes reserved are for that. With `bytes` 0 or 1 the opening bracket
// is already enough and the result is "[]".
std::string document(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 1024);
  Writer w(out);
  out += "[";
  for (std::uint64_t id = 0; out.size() < bytes; ++id) {
    if (id) out += ",";
    w.record(id);
  }
  out += "]";
  return out;
}

std::vector<double> doubles(std::size_t count) {
  std::mt19937_64 r(42);
  std::vector<double> out;
  out.reserve(count);
  while (out.size() < count) {
    double d = std::bit_cast<double>(r());
    // Patterns with all exponent bits set are infinities or NaN, about one in 2048, and are drawn
    // again. What stays spans the full range, with subnormals and both signs.
    if (std::isfinite(d)) out.push_back(d);
  }
  return out;
}

}  // namespace trainhelper::jsjson::bench
