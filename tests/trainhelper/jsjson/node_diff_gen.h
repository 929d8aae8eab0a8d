// Generators of the differential tests' cases: random JSON texts and
// random texts for Number(), from a seed.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace trainhelper::jsjson::testgen {

// Random JSON texts of every shape the helper must read as JSON.parse does.
class JsonGen {
 public:
  // The seed fixes the sequence of random numbers, so the same build repeats the same texts and a
  // failing case can be found again.
  explicit JsonGen(std::uint64_t seed) : r_(seed) {}

  // About one text in eight goes through mutate() and may then be broken or still valid, so a test
  // has to take the verdict from JSON.parse and not assume one.
  std::string text() {
    std::string out = space() + value(0) + space();
    if (pick(8) == 0) mutate(out);
    return out;
  }

 private:
  // n must not be 0, as the remainder would be undefined. Each call moves the generator on, so
  // adding or removing one changes the texts that follow for a given seed.
  std::size_t pick(std::size_t n) { return r_() % n; }

  // Holds just the white space JSON allows, so it can't make a text invalid; the repeated empty
  // entries leave three places in eight without any.
  std::string space() {
    static const char* spaces[] = {"", "", "", " ", "\n", "\t", "\r\n", "  \t "};
    return spaces[pick(8)];
  }

  // From depth 5 on, k stays below 6, which leaves the scalar cases and ends the recursion. Above
  // that, two values in nine are arrays and one is an object.
  std::string value(int depth) {
    std::size_t k = pick(depth >= 5 ? 6 : 9);
    switch (k) {
      case 0:
        return "null";
      case 1:
        return pick(2) ? "true" : "false";
      case 2:
      case 3:
        return number();
      case 4:
      case 5:
        return string();
      case 6:
      case 7: {
        std::string out = "[" + space();
        std::size_t n = pick(6);
        for (std::size_t i = 0; i < n; ++i)
          out += (i ? "," : "") + space() + value(depth + 1) + space();
        return out + "]";
      }
      default: {
        std::string out = "{" + space();
        std::size_t n = pick(7);
        // Keys are drawn independently, so an object can hold the same name twice; JSON.parse then
        // keeps the last value.
        for (std::size_t i = 0; i < n; ++i) {
          out += (i ? "," : "") + space() + key() + space() + ":" + space() + value(depth + 1);
        }
        return out + space() + "}";
      }
    }
  }

  // May start with 0, so number() puts its own first digit in front where JSON forbids a leading
  // zero.
  std::string digits(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + pick(10)));
    return out;
  }

  // Keeps to the JSON grammar: the whole part is a lone 0 or starts with 1 to 9, and a point or an
  // exponent is followed by at least one digit. shape picks which part may grow extreme: 0 the
  // whole part, 1 the fraction, 2 the exponent.
  std::string number() {
    std::string out = pick(3) == 0 ? "-" : "";
    std::size_t shape = pick(10);
    if (pick(4) == 0) {
      out += "0";
    } else {
      // Shape 0 gives 20 to 419 digits, and with 310 or more the value is beyond a double unless
      // an exponent brings it back. The other lengths are 1 to 6 or 1 to 22, the latter reaching
      // past 2^53, where rounding begins.
      std::size_t n = shape == 0 ? 20 + pick(400) : 1 + pick(shape < 5 ? 6 : 22);
      out += static_cast<char>('1' + pick(9));
      out += digits(n - 1);
    }
    if (pick(2)) out += "." + digits(1 + (shape == 1 ? pick(500) : pick(20)));
    if (pick(3) == 0) {
      out += pick(2) ? "e" : "E";
      std::size_t sign = pick(3);
      out += sign == 0 ? "" : sign == 1 ? "+" : "-";
      // Shape 2 gives 300 to 419, on both sides of the largest double, near 1.8e308, and with a
      // minus sign of the smallest, near 5e-324.
      out += std::to_string(shape == 2 ? 300 + pick(120) : pick(40));
    }
    return out;
  }

  // Splits the code point into groups of six bits from the right: U+00E9 gives 0xC0 | 3 and 0x80 |
  // 0x29, the bytes C3 A9. Surrogates are not checked for, so the caller has to keep them out.
  static void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Below `below`, and no surrogate once `offset` is added.
  char32_t nonSurrogate(char32_t below, char32_t offset = 0) {
    // Draws again until the sum lies outside the surrogates. The result comes back without the
    // offset, which the caller adds: with offset 0x800, a draw of 0xD000 would become 0xD800 and
    // is thrown away.
    for (;;) {
      auto cp = static_cast<char32_t>(pick(below));
      if (cp + offset < 0xD800 || cp + offset > 0xDFFF) return cp;
    }
  }

  // Writes exactly four digits, from the top four bits down, so unit must fit in 16 bits. The
  // letter case is picked once for the whole escape.
  std::string hex4(unsigned unit) {
    static const char* digitSets[] = {"0123456789abcdef", "0123456789ABCDEF"};
    const char* d = digitSets[pick(2)];
    std::string out = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += d[(unit >> shift) & 15];
    return out;
  }

  // The body of a string, without quotes, as JSON text.
  std::string stringBody() {
    std::string out;
    std::size_t pieces = pick(8);
    for (std::size_t i = 0; i < pieces; ++i) {
      switch (pick(9)) {
        case 0: {
          static const char* escapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
          out += escapes[pick(8)];
          break;
        }
        case 1:
          // Characters below U+0020 may stand in a JSON string only as escapes, so they are
          // produced here and not raw.
          out += hex4(static_cast<unsigned>(pick(0x20)));
          break;
        case 2:
          out += hex4(static_cast<unsigned>(nonSurrogate(0x10000)));
          break;
        case 3: {
          char32_t cp = 0x10000 + static_cast<char32_t>(pick(0x100000));
          // A code point above U+FFFF needs two escapes. For U+1F600 the rest is 0xF600: its upper
          // ten bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
          out += hex4(0xD800 + ((cp - 0x10000) >> 10)) + hex4(0xDC00 + ((cp - 0x10000) & 0x3FF));
          break;
        }
        case 4:
          appendUtf8(out, 0x80 + nonSurrogate(0x800 - 0x80));
          break;
        case 5:
          appendUtf8(out, 0x800 + nonSurrogate(0x10000 - 0x800, 0x800));
          break;
        case 6:
          appendUtf8(out, 0x10000 + static_cast<char32_t>(pick(0x100000)));
          break;
        case 7: {
          static const char* specials[] = {"\x7F",
                                           "\xE2\x80\xA8",
                                           "\xE2\x80\xA9",
                                           "\xEF\xBB\xBF",
                                           "\xEE\x80\x80",
                                           "\xEF\xBF\xBF",
                                           "/",
                                           "'"};
          out += specials[pick(8)];
          break;
        }
        default: {
          std::size_t n = 1 + pick(30);
          for (std::size_t j = 0; j < n; ++j) out += static_cast<char>(' ' + pick(95));
          // A plain run may not hold a bare quote or backslash.
          for (char& c : out) {
            if (c == '"' || c == '\\') c = '_';
          }
        }
      }
    }
    return out;
  }

  std::string string() { return "\"" + stringBody() + "\""; }

  // Favours names whose order is easy to get wrong. JavaScript lists array indexes first, by
  // number, so 2 comes before 10; the largest index is 4294967294, and 01, -1 and 1.5 are ordinary
  // names. The short list also makes repeated names likely.
  std::string key() {
    static const char* keys[] = {"a",
                                 "b",
                                 "0",
                                 "1",
                                 "2",
                                 "10",
                                 "01",
                                 "-1",
                                 "1.5",
                                 "4294967294",
                                 "4294967295",
                                 "4294967296",
                                 "signature",
                                 "Signature",
                                 "\xC3\xA9",
                                 "\xF0\x9F\x98\x80",
                                 "\xEE\x80\x80",
                                 "",
                                 "length",
                                 "__proto__"};
    if (pick(3) == 0) return string();
    std::size_t i = pick(std::size(keys));
    return "\"" + std::string(keys[i]) + "\"";
  }

  // Breaks the text in ASCII ways: cut it, or put in or change one byte,
  // never inside a UTF-8 sequence.
  void mutate(std::string& text) {
    // Keeps pick() from being called with 0.
    if (text.empty()) return;
    std::size_t at = pick(text.size());
    // A byte of the form 10xxxxxx continues a character, and cutting or inserting before it would
    // split that character. The text is then left unchanged.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) return;
    static const char bytes[] = ",:[]{}\"\\ 0-.eE+tnx";
    switch (pick(3)) {
      case 0:
        text.resize(at);
        break;
      case 1:
        // sizeof counts the closing zero of the literal, so one is taken off to keep it from being
        // picked.
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), bytes[pick(sizeof bytes - 1)]);
        break;
      default:
        // Overwriting the first byte of a longer character would leave its other bytes stranded,
        // so only ASCII is replaced.
        if (static_cast<unsigned char>(text[at]) < 0x80) text[at] = bytes[pick(sizeof bytes - 1)];
    }
  }

  std::mt19937_64 r_;
};

// Texts for Number(): mostly number-like, with white space of every kind.
class NumberTextGen {
 public:
  explicit NumberTextGen(std::uint64_t seed) : r_(seed) {}

  // Half of the texts are decimals; the other half is shared evenly by prefixed numbers, words and
  // random characters. Many are not numbers at all, for which Number() gives NaN.
  std::string text() {
    std::string out = space();
    switch (pick(6)) {
      case 0:
        out += radix();
        break;
      case 1: {
        // Number() takes Infinity in exactly this spelling, with or without a sign; the near
        // misses must give NaN.
        static const char* words[] = {"Infinity", "+Infinity", "-Infinity", "infinity",
                                      "INFINITY", "Infinit",   "NaN",       "-"};
        out += words[pick(8)];
        break;
      }
      case 2: {
        static const char tokens[] = "0123456789+-.eE_x ";
        std::size_t n = pick(8);
        // With n at 0 nothing is added, and Number() reads empty text or white space alone as 0,
        // not NaN.
        for (std::size_t i = 0; i < n; ++i) out += tokens[pick(sizeof tokens - 1)];
        break;
      }
      default:
        out += decimal();
    }
    return out + space();
  }

 private:
  std::size_t pick(std::size_t n) { return r_() % n; }

  std::string digits(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + pick(10)));
    return out;
  }

  std::string space() {
    static const char* spaces[] = {"",
                                   " ",
                                   "\t",
                                   "\n",
                                   "\r",
                                   "\v",
                                   "\f",
                                   "\xC2\xA0",
                                   "\xE1\x9A\x80",
                                   "\xE2\x80\x80",
                                   "\xE2\x80\x8A",
                                   "\xE2\x80\xA8",
                                   "\xE2\x80\xA9",
                                   "\xE2\x80\xAF",
                                   "\xE2\x81\x9F",
                                   "\xE3\x80\x80",
                                   "\xEF\xBB\xBF",
                                   "\xE2\x80\x8B",
                                   "\xC2\x85",
                                   "\xE1\xA0\x8E"};
    std::string out;
    // Two times in three there is no white space; otherwise one to three pieces are joined, so
    // different kinds can follow each other.
    std::size_t n = pick(3) ? 0 : 1 + pick(3);
    for (std::size_t i = 0; i < n; ++i) out += spaces[pick(std::size(spaces))];
    return out;
  }

  // Below 2^53, where summing digits in double steps is exact.
  std::string radix() {
    static const char* prefixes[] = {"0x", "0X", "0o", "0O", "0b", "0B"};
    // Runs parallel to the prefixes and alphabets, so the three must stay in the same order.
    // Digits times bits per digit stay within 53: 13 * 4 = 52, 17 * 3 = 51 and 53 * 1 = 53.
    static const std::size_t maxDigits[] = {13, 13, 17, 17, 53, 53};
    static const char* alphabets[] = {
        "0123456789abcdefABCDEF", "0123456789abcdefABCDEF", "012345678", "012345678", "012", "012"};
    std::size_t k = pick(6);
    std::string out = prefixes[k];
    // Can be 0, which leaves a bare prefix such as 0x, and that is NaN.
    std::size_t n = pick(maxDigits[k] + 1);
    const char* alphabet = alphabets[k];
    std::size_t size = std::char_traits<char>::length(alphabet);
    // Mostly digits of the base; the last letter of each alphabet is out of it.
    for (std::size_t i = 0; i < n; ++i) out += alphabet[pick(8) ? pick(size - 1) : pick(size)];
    // Number() allows no sign before a prefix, so -0x10 is NaN although 0x10 is 16.
    if (pick(10) == 0) out = (pick(2) ? "-" : "+") + out;
    return out;
  }

  std::string decimal() {
    std::string out;
    std::size_t sign = pick(3);
    out += sign == 0 ? "" : sign == 1 ? "+" : "-";
    std::size_t shape = pick(8);
    std::size_t whole = shape == 0 ? 0 : shape == 1 ? 30 + pick(400) : pick(20);
    out += digits(whole);
    // Without whole digits a fraction of at least one digit is forced, as in .5, so the text has a
    // digit somewhere. After whole digits the fraction may be empty, as in 5., which Number()
    // accepts.
    if (pick(2) || whole == 0) out += "." + digits(whole == 0 || pick(2) ? 1 + pick(25) : pick(3));
    if (pick(3) == 0) {
      out += pick(2) ? "e" : "E";
      std::size_t s = pick(3);
      out += s == 0 ? "" : s == 1 ? "+" : "-";
      // One exponent in ten gets no digits, as in 1e, which is NaN. Shape 2 gives 290 to 339,
      // around both ends of the range of a double.
      out += pick(10) ? std::to_string(shape == 2 ? 290 + pick(50) : pick(30)) : "";
    }
    return out;
  }

  std::mt19937_64 r_;
};

}  // namespace trainhelper::jsjson::testgen
