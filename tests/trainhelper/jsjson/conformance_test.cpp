// Conformance against published data: the JSON parsing suite, the RFC 8785
// vectors and the number collections.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "jsjson/number.h"
#include "jsjson/value.h"
#include "jsjson/writer.h"
#include "json_test_files.h"

namespace trainhelper::jsjson {
namespace {

using testfiles::dataFile;
using testfiles::filesIn;
using testfiles::readAll;

// Runs the JSON parser, the two writers and the number conversions over data files and compares
// them with recorded answers. In the parsing suite the prefix of a file name gives the verdict: y_
// must parse, n_ must fail, and i_ is looked up in a table of its own. Canonical output is
// compared as text and parsed numbers by their bits. Counts at the ends of the tests catch missing
// or shortened data, since a loop over nothing would otherwise pass.
TEST(Conformance, ParsingSuiteYesParsesAndNoFails) {
  int yes = 0, no = 0;
  for (const auto& path : filesIn(dataFile("JSONTestSuite/test_parsing"))) {
    std::string name = path.filename().string();
    std::string text = readAll(path);
    if (name.starts_with("y_")) {
      auto v = Parse(text);
      EXPECT_TRUE(v) << name;
      // What was parsed writes out as text that parses to the same text.
      if (v) {
        // Compared with the first written text and not with the file, because spacing and
        // spellings such as 1.0 are not kept by writing.
        EXPECT_EQ(Stringify(*Parse(Stringify(*v))), Stringify(*v)) << name;
      }
      ++yes;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(Parse(text)) << name;
      ++no;
    }
  }
  EXPECT_EQ(yes, 95);
  EXPECT_EQ(no, 188);
}

// Either outcome is allowed for these files, so the table pins down what this parser does; a
// change of behaviour has to be entered here.
TEST(Conformance, ParsingSuiteUndecidedFilesBehaveAsRecorded) {
  // true: parses (huge numbers become infinities or zeros, bad UTF-8 and
  // lone surrogates become U+FFFD); false: fails (UTF-16 text, a BOM).
  const std::map<std::string, bool> expected = {
      {"i_number_double_huge_neg_exp.json", true},
      {"i_number_huge_exp.json", true},
      {"i_number_neg_int_huge_exp.json", true},
      {"i_number_pos_double_huge_exp.json", true},
      {"i_number_real_neg_overflow.json", true},
      {"i_number_real_pos_overflow.json", true},
      {"i_number_real_underflow.json", true},
      {"i_number_too_big_neg_int.json", true},
      {"i_number_too_big_pos_int.json", true},
      {"i_number_very_big_negative_int.json", true},
      {"i_object_key_lone_2nd_surrogate.json", true},
      {"i_string_1st_surrogate_but_2nd_missing.json", true},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", true},
      {"i_string_UTF-16LE_with_BOM.json", false},
      {"i_string_UTF-8_invalid_sequence.json", true},
      {"i_string_UTF8_surrogate_U+D800.json", true},
      {"i_string_incomplete_surrogate_and_escape_valid.json", true},
      {"i_string_incomplete_surrogate_pair.json", true},
      {"i_string_incomplete_surrogates_escape_valid.json", true},
      {"i_string_invalid_lonely_surrogate.json", true},
      {"i_string_invalid_surrogate.json", true},
      {"i_string_invalid_utf-8.json", true},
      {"i_string_inverted_surrogates_U+1D11E.json", true},
      {"i_string_iso_latin_1.json", true},
      {"i_string_lone_second_surrogate.json", true},
      {"i_string_lone_utf8_continuation_byte.json", true},
      {"i_string_not_in_unicode_range.json", true},
      {"i_string_overlong_sequence_2_bytes.json", true},
      {"i_string_overlong_sequence_6_bytes.json", true},
      {"i_string_overlong_sequence_6_bytes_null.json", true},
      {"i_string_truncated-utf-8.json", true},
      {"i_string_utf16BE_no_BOM.json", false},
      {"i_string_utf16LE_no_BOM.json", false},
      {"i_structure_500_nested_arrays.json", true},
      {"i_structure_UTF-8_BOM_empty_object.json", false},
  };
  std::size_t seen = 0;
  for (const auto& path : filesIn(dataFile("JSONTestSuite/test_parsing"))) {
    std::string name = path.filename().string();
    if (!name.starts_with("i_")) continue;
    ++seen;
    auto want = expected.find(name);
    // Checks one direction, that each file has an entry, and must come before want->second is
    // read. The count at the end checks the other, that no entry lacks its file.
    ASSERT_NE(want, expected.end()) << name;
    auto v = Parse(readAll(path));
    EXPECT_EQ(v.has_value(), want->second) << name;
    if (v) {
      // Parsed strings are valid UTF-8: writing them changes nothing more.
      std::string text = Stringify(*v);
      EXPECT_EQ(Stringify(*Parse(text)), text) << name;
    }
  }
  EXPECT_EQ(seen, expected.size());
}

TEST(Conformance, RFC8785VectorsCanonicalizeByteForByte) {
  int count = 0;
  for (const auto& path : filesIn(dataFile("rfc8785/input"))) {
    auto v = Parse(readAll(path));
    ASSERT_TRUE(v) << path;
    // Input and expected output share a file name. If the output file is missing, file_size() in
    // readAll throws, so it can't pass for an empty text.
    EXPECT_EQ(Canonical(*v), readAll(dataFile("rfc8785/output") / path.filename())) << path;
    ++count;
  }
  EXPECT_GE(count, 6);
}

// Each line: 16-, 32- and 64-bit hex of the value, then the decimal text.
TEST(Conformance, NumberCollectionsReadAsTheNearestDouble) {
  for (const char* file : {"freetype-2-7.txt", "google-wuffs.txt", "lemire-fast-float.txt",
                           "more-test-cases.txt", "tencent-rapidjson.txt"}) {
    std::ifstream in(dataFile(std::string("numbers/") + file));
    std::string line;
    int lines = 0, json = 0;
    while (std::getline(in, line)) {
      // The columns are 4, 8 and 16 hex digits, each followed by a space: the 64-bit value starts
      // at 5 + 9 = 14 and the decimal text at 14 + 17 = 31. More than 31 characters means that the
      // text is not empty.
      ASSERT_GT(line.size(), 31u) << file;
      std::uint64_t want = std::stoull(line.substr(14, 16), nullptr, 16);
      std::string text = line.substr(31);
      // Comparing bits tells -0 from 0 and shows an error in the last place, which a comparison
      // with a tolerance would hide.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(jsToNumber(text)), want) << file << ": " << text;
      // jsToNumber takes spellings that JSON refuses, such as a leading plus sign, so a failed
      // parse is no error here. The count below demands that more than half of the lines parse.
      if (auto v = Parse(text)) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>((*v)->n), want) << file << ": " << text;
        ++json;
      }
      ++lines;
    }
    EXPECT_GT(lines, 50) << file;
    EXPECT_GT(json, lines / 2) << file;
    // Placed after the loop over the lines, when this test no longer holds a value from Parse.
    resetValues();
  }
}

// Each line: a double's bits in hex, a comma, and its ECMAScript text.
TEST(Conformance, Es6NumberTextsMatchJsNum) {
  std::ifstream in(dataFile("numbers/es6-number-text-100000.txt"));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    std::size_t comma = line.find(',');
    ASSERT_NE(comma, std::string::npos);
    double d = std::bit_cast<double>(std::stoull(line.substr(0, comma), nullptr, 16));
    std::string text = line.substr(comma + 1);
    ASSERT_EQ(jsNum(d), text) << line;
    // The text reads back as the same double (-0 is written "0").
    double back = jsToNumber(text);
    // -0 is written "0" and reads back as +0, whose sign bit differs, so zeros are compared by
    // value and other numbers by bits.
    if (d == 0) {
      ASSERT_EQ(back, 0) << line;
    } else {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << line;
    }
    ++lines;
  }
  EXPECT_EQ(lines, 100000);
}

}  // namespace
}  // namespace trainhelper::jsjson
