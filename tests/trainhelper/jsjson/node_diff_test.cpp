// Differential tests against node, the ECMAScript reference: thousands of
// generated cases per run, from a fixed seed and from a fresh one, each batch
// answered by one node process (node_reference.js).
//
// Left out on purpose, because the helper departs from ECMAScript there:
// lone surrogates and invalid UTF-8 (the helper writes U+FFFD), absent values,
// and radix forms above 2^53 (summed in double steps).
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsjson/number.h"
#include "jsjson/value.h"
#include "jsjson/writer.h"
#include "json_test_files.h"
#include "node_diff_gen.h"

namespace trainhelper::jsjson {
namespace {

namespace fs = std::filesystem;

// Checks the helper's JSON writing, number formatting and text-to-number conversion against node's
// answers for the same inputs. A test gathers its cases, turns each into one hex line, sends the
// batch through askNode in a mode of its own, and compares answer i with its own result for case
// i. The order of cases must therefore stay the same from encoding to comparison. Hex keeps
// newlines, quotes and control bytes in a case from breaking the line-based files, and it carries
// doubles as exact bit patterns. The run-time seed goes into the failure trace, so a failing batch
// can be generated again.
std::string toHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Sixteen zero-padded digits and the ending null fill the 17 bytes exactly. 1.0 gives
// 3ff0000000000000, and -0.0 gives 8000000000000000, so the sign of zero survives.
std::string hexBits(double d) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx",
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
  return buffer;
}

// Runs node_reference.js in one mode over all cases; gives its answer lines.
std::vector<std::string> askNode(const char* mode, const std::vector<std::string>& hexCases) {
  // mkdtemp overwrites the six X characters in place, so the template must be a writable string;
  // the unique folder keeps parallel runs apart.
  std::string dirTemplate = (fs::temp_directory_path() / "jsjson-node-XXXXXX").string();
  if (mkdtemp(dirTemplate.data()) == nullptr) {
    ADD_FAILURE() << "no temporary folder";
    return {};
  }
  fs::path dir = dirTemplate;
  // Removes the folder on each return below, also when node fails. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{dir};
  {
    // The inner block closes the stream, which flushes the cases to disk before node opens the
    // file.
    std::ofstream in(dir / "in");
    for (const std::string& c : hexCases) in << c << '\n';
  }
  fs::path script = fs::path(VESK_SOURCE_DIR) / "tests/trainhelper/jsjson/node_reference.js";
  // The single quotes keep spaces in a path from splitting it into several shell arguments.
  std::string command = "node '" + script.string() + "' " + mode + " '" + (dir / "in").string() +
                        "' '" + (dir / "out").string() + "'";
  int status = std::system(command.c_str());
  // A missing node also ends up here, because the shell then exits with a non-zero status; the
  // test fails instead of passing without a comparison.
  if (status != 0) {
    ADD_FAILURE() << "node failed (" << status << "): " << command;
    return {};
  }
  std::ifstream out(dir / "out");
  std::vector<std::string> answers;
  for (std::string line; std::getline(out, line);) answers.push_back(line);
  // ASSERT_EQ needs a function returning void, so this only records the mismatch. Callers must
  // check the size again before they index the answers.
  EXPECT_EQ(answers.size(), hexCases.size());
  return answers;
}

std::uint64_t freshSeed() {
  // One draw of random_device is an unsigned int, so two draws make up the high and low halves.
  return (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
}

// An answer is either ERR for text that does not parse, or three hex fields with a space between
// them: Stringify, Canonical and JSString. One string comparison thus checks the parser's verdict
// and all three writers.
TEST(NodeDiff, StringifyCanonicalAndToStringOfParsedValuesMatchNode) {
  std::uint64_t fresh = freshSeed();
  SCOPED_TRACE("fresh seed " + std::to_string(fresh));
  std::vector<std::string> texts;
  for (std::uint64_t seed : {std::uint64_t{20261222}, fresh}) {
    testgen::JsonGen gen(seed);
    for (int i = 0; i < 3000; ++i) texts.push_back(gen.text());
  }
  // Shapes worth having in every run, and the published parsing cases.
  texts.insert(texts.end(),
               {R"({"b":1,"10":1,"a":1,"2":1,"a":5})", R"([1e400,-1e400,-0,1e-400])",
                R"({"4294967295":1,"4294967294":2,"x":3})", "[[[[[]]]]]", "\"\"", "{}"});
  for (const auto& path : testfiles::filesIn(testfiles::dataFile("JSONTestSuite/test_parsing"))) {
    std::string name = path.filename().string();
    // In this suite y_ files must parse, n_ files must not, and i_ files are left to the
    // implementation; of the last group only the number files are taken.
    if (name.starts_with("y_") || name.starts_with("n_") || name.starts_with("i_number")) {
      texts.push_back(testfiles::readAll(path));
    }
  }
  for (const auto& path : testfiles::filesIn(testfiles::dataFile("rfc8785/input"))) {
    texts.push_back(testfiles::readAll(path));
  }
  std::vector<std::string> hexCases;
  for (const std::string& t : texts) hexCases.push_back(toHex(t));
  std::vector<std::string> answers = askNode("json", hexCases);
  ASSERT_EQ(answers.size(), texts.size());
  int failures = 0, parsed = 0, skipped = 0;
  // Stopping at ten mismatches keeps a broad break from flooding the log.
  for (std::size_t i = 0; i < texts.size() && failures < 10; ++i) {
    if (answers[i] == "SKIP") {
      ++skipped;
      continue;
    }
    auto v = Parse(texts[i]);
    std::string ours =
        v ? toHex(Stringify(*v)) + " " + toHex(Canonical(*v)) + " " + toHex(JSString(*v)) : "ERR";
    parsed += v ? 1 : 0;
    if (ours != answers[i]) {
      ++failures;
      ADD_FAILURE() << "input: " << texts[i] << "\nours: " << ours << "\nnode: " << answers[i];
    }
  }
  // Two sides that both say ERR agree without testing any writer, so a batch of mostly broken
  // texts must not pass.
  EXPECT_GT(parsed, static_cast<int>(texts.size()) / 2);  // most cases are valid JSON
  // Skipped cases compare nothing, so they must stay under two percent: with 6000 texts, fewer
  // than 120.
  EXPECT_LT(skipped, static_cast<int>(texts.size()) / 50);
  resetValues();
}

TEST(NodeDiff, JsNumMatchesString) {
  std::uint64_t fresh = freshSeed();
  SCOPED_TRACE("fresh seed " + std::to_string(fresh));
  std::vector<double> values;
  for (std::uint64_t seed : {std::uint64_t{7}, fresh}) {
    std::mt19937_64 r(seed);
    for (int i = 0; i < 3000; ++i) values.push_back(std::bit_cast<double>(r()));       // any bits
    // Shifting by 12 clears the sign and the 11 exponent bits and leaves the 52 fraction bits.
    for (int i = 0; i < 500; ++i) values.push_back(std::bit_cast<double>(r() >> 12));  // subnormal
    // Shifts of 0 to 63 spread the integers over all widths, not just the largest. The left draw
    // is sequenced before the right one, so a seed gives the same values with each compiler.
    for (int i = 0; i < 1000; ++i)
      values.push_back(static_cast<double>(r() >> (r() % 64)));  // integers
    for (int i = 0; i < 1000; ++i) values.push_back(static_cast<double>(r() % 100000) / 1000.0);
  }
  // The range runs past both ends of double: 1e-330 reads as 0 and 1e310 as infinity, so zeros and
  // infinities are covered too.
  for (int e = -330; e <= 310; ++e) {
    double p = std::strtod(("1e" + std::to_string(e)).c_str(), nullptr);
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), -p});
  }
  // At 1e21 and below 1e-6 the notation switches to an exponent, and above 2^53 not every integer
  // has a double. Twenty neighbours on each side catch a limit that is off by one step; from the
  // largest double the upward walk reaches infinity.
  for (double edge : {1e21, 1e-7, 1e-6, 9007199254740992.0, 1.7976931348623157e308, 5e-324}) {
    double up = edge, down = edge;
    for (int i = 0; i < 20; ++i) {
      values.insert(values.end(), {up, down});
      up = std::nextafter(up, INFINITY);
      down = std::nextafter(down, 0.0);
    }
  }
  std::vector<std::string> hexCases;
  for (double d : values) hexCases.push_back(hexBits(d));
  std::vector<std::string> answers = askNode("num", hexCases);
  ASSERT_EQ(answers.size(), values.size());
  int failures = 0;
  for (std::size_t i = 0; i < values.size() && failures < 10; ++i) {
    if (toHex(jsNum(values[i])) != answers[i]) {
      ++failures;
      ADD_FAILURE() << hexCases[i] << ": ours " << jsNum(values[i]) << ", node (hex) "
                    << answers[i];
    }
  }
}

TEST(NodeDiff, JsToNumberMatchesNumber) {
  std::uint64_t fresh = freshSeed();
  SCOPED_TRACE("fresh seed " + std::to_string(fresh));
  std::vector<std::string> texts;
  for (std::uint64_t seed : {std::uint64_t{99}, fresh}) {
    testgen::NumberTextGen gen(seed);
    for (int i = 0; i < 4000; ++i) texts.push_back(gen.text());
  }
  std::vector<std::string> hexCases;
  for (const std::string& t : texts) hexCases.push_back(toHex(t));
  std::vector<std::string> answers = askNode("tonum", hexCases);
  ASSERT_EQ(answers.size(), texts.size());
  int failures = 0;
  for (std::size_t i = 0; i < texts.size() && failures < 10; ++i) {
    double d = jsToNumber(texts[i]);
    // NaN has many bit patterns, so it is compared by name. Other results are compared by bits,
    // which tells -0 from 0.
    std::string ours = std::isnan(d) ? "NaN" : hexBits(d);
    if (ours != answers[i]) {
      ++failures;
      ADD_FAILURE() << "[" << texts[i] << "]: ours " << ours << ", node " << answers[i];
    }
  }
}

}  // namespace
}  // namespace trainhelper::jsjson
