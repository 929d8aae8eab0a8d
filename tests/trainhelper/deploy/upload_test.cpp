// "deploy upload": whether a failed upload is worth another try, through the
// built program, and the transient-error scan over pieces in the library.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "deploy/transient.h"
#include "helper_run.h"

namespace trainhelper::testing {
namespace {

// Runs "deploy upload CODE SWITCH LOG OFFSET" on a log with this content.
ProcessResult upload(const std::string& code, const std::string& on, const std::string& log,
                     const std::string& offset = "0") {
  TempDir dir;
  dir.write("upload.log", log);
  return runDeploy({"upload", code, on, dir.file("upload.log"), offset});
}

// The log is a C string, so a case can't contain a null byte: the text would end there.
struct patternCase {
  const char* log;
  bool retry;
};

TEST(DeployUpload, RetriesOnlyWhenTheLogHoldsATransientError) {
  // Words must be parted by exactly one space, and a status code needs a space right after it, so
  // "503\n" and a closing "503" don't count. Nothing is asked of what comes before: "a1503 b"
  // matches through its "503 ". Some literals are split because a hex escape takes in all hex
  // digits that follow; "\xAAet" in one piece would read the "e" as part of the escape.
  const std::vector<patternCase> cases = {
      {"Error: Not authorized\n", true},
      {"nOT AUTHORIZED", true},
      {"not  authorized", false},
      {"read ECONNRESET\n", true},
      {"xxeconnresetxx", true},
      {"ECONN RESET", false},
      {"connect ETIMEDOUT 1.2.3.4:443", true},
      {"etimedou t", false},
      {"Error: socket hang up", true},
      {"SOCKET HANG UP", true},
      {"socket  hang up", false},
      {"socket\nhang up", false},
      {"getaddrinfo EAI_AGAIN api", true},
      {"EAI-AGAIN", false},
      {"TypeError: fetch failed", true},
      {"Fetch Failed\r\n", true},
      {"fetch\tfailed", false},
      {"HTTP/1.1 502 Bad Gateway", true},
      {"status 503 \n", true},
      {"504 ", true},
      {"a1503 b", true},
      {"501 Not Implemented", false},
      {"505 ", false},
      {"503\n", false},
      {"503\r\n", false},
      {"503\t", false},
      {"ends with 503", false},
      {"5 03 ", false},
      {"", false},
      {"ordinary output, all went well\n", false},
      // Unicode simple case folding: long s for "s", the Kelvin sign for "k".
      {"\xC5\xBF"
       "ocket hang up",
       true},
      {"soc\xE2\x84\xAA"
       "et hang up",
       true},
      {"econnre\xC5\xBF"
       "et",
       true},
      {"\xC5\xBF"
       "OC\xE2\x84\xAA"
       "ET HANG UP",
       true},
      {"fetch fa\xC4\xB1led", false},  // dotless i is no "i"
      {"ECONNRE\xC5"
       "ET",
       false},
  };
  for (const patternCase& c : cases) {
    // A failing code with the switch at "1" leaves the decision to the log.
    ProcessResult r = upload("1", "1", c.log);
    EXPECT_EQ(r.code, 0) << c.log;
    // Both decisions exit with 0, so the caller has to read the printed word.
    EXPECT_EQ(r.out, c.retry ? "retry\n" : "stop\n") << c.log;
  }
}

// The arguments are kept as text, so that signs, empty values and numbers out of range reach the
// program as written.
struct uploadCase {
  const char* name;
  std::vector<std::string> args;   // "LOG" stands for the log's path
  std::optional<std::string> log;  // nothing: no log file
  // 64 marks arguments that can't be read as numbers in range. They are checked before the
  // decision: a negative offset gives 64 even with the exit code 0.
  int code;
  std::string out;
};

TEST(DeployUpload, DecidesByExitCodeSwitchAndOffset) {
  // ECONNRESET starts at byte 11: two lines of three bytes, then "read ". Offset 11 still finds
  // it, while offset 12 leaves "CONNRESET" and gives "stop".
  const std::string reset = "ok\nok\nread ECONNRESET\n";
  // The logs are chosen so that a wrong path shows. Code 124 has no log, which would mean "stop"
  // if it were read, and the cases with the switch off have a log without a match yet expect
  // "retry". "-124" is not the time limit and goes through the log like other failures.
  const std::vector<uploadCase> cases = {
      {"success whatever the log", {"0", "1", "LOG", "0"}, reset, 0, "done\n"},
      {"success written with a sign", {"+0", "1", "LOG", "0"}, reset, 0, "done\n"},
      {"time limit hit, log not read", {"124", "1", "LOG", "0"}, std::nullopt, 0, "retry\n"},
      {"switch off", {"1", "0", "LOG", "0"}, "nothing to see\n", 0, "retry\n"},
      {"switch not exactly 1", {"1", "1 ", "LOG", "0"}, "nothing to see\n", 0, "retry\n"},
      {"switch on, transient", {"1", "1", "LOG", "0"}, reset, 0, "retry\n"},
      {"switch on, lasting", {"2", "1", "LOG", "0"}, "Error: invalid token\n", 0, "stop\n"},
      {"negative exit code reads the log", {"-124", "1", "LOG", "0"}, reset, 0, "retry\n"},
      {"no log", {"1", "1", "LOG", "0"}, std::nullopt, 0, "stop\n"},
      {"offset skips the match", {"1", "1", "LOG", "12"}, reset, 0, "stop\n"},
      {"offset at the match", {"1", "1", "LOG", "11"}, reset, 0, "retry\n"},
      {"offset beyond the end", {"1", "1", "LOG", "1000000"}, reset, 0, "stop\n"},
      {"largest offset", {"1", "1", "LOG", "9223372036854775807"}, reset, 0, "stop\n"},
      {"extra arguments ignored", {"1", "1", "LOG", "0", "x"}, reset, 0, "retry\n"},
      {"negative offset", {"0", "1", "LOG", "-1"}, reset, 64, ""},
      {"offset not a number", {"1", "1", "LOG", "0x10"}, reset, 64, ""},
      {"exit code not a number", {"one", "1", "LOG", "0"}, reset, 64, ""},
      {"exit code empty", {"", "0", "LOG", "0"}, reset, 64, ""},
      {"exit code out of range", {"99999999999999999999", "0", "LOG", "0"}, reset, 64, ""},
  };
  for (const uploadCase& c : cases) {
    TempDir dir;
    if (c.log) dir.write("upload.log", *c.log);
    std::vector<std::string> args{"upload"};
    // The path is known only once the case has its folder, hence the placeholder in the table.
    for (const std::string& a : c.args) args.push_back(a == "LOG" ? dir.file("upload.log") : a);
    ProcessResult r = runDeploy(args);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

TEST(DeployUpload, AFolderOrAnUnopenableLogCountsAsEmpty) {
  TempDir dir;
  // The file inside holds a match, so "stop" shows that the folder's content isn't searched.
  dir.write("log/inside", "ECONNRESET");
  EXPECT_EQ(runDeploy({"upload", "1", "1", dir.file("log"), "0"}).out, "stop\n");
  makeSocketFile(dir.file("sock"));
  EXPECT_EQ(runDeploy({"upload", "1", "1", dir.file("sock"), "0"}).out, "stop\n");
}

TEST(DeployUpload, FindsMatchesAcrossReadBlocksAndAtTheVeryEnd) {
  // Logs larger than any read block, the match around common block sizes
  // and at the last byte.
  for (std::size_t at : {std::size_t{65536}, std::size_t{262144}, std::size_t{1048576}}) {
    // The text has 14 bytes and starts this many before the boundary, so 1, 5 and 13 put 13, 9 and
    // 1 bytes behind it. With 5, "socke" lies in front and "t hang up" behind.
    for (std::size_t before : {std::size_t{1}, std::size_t{5}, std::size_t{13}}) {
      std::string log(at - before, 'x');
      log += "socket hang up";
      log += std::string(3, 'y');
      EXPECT_EQ(upload("1", "1", log).out, "retry\n") << at << " " << before;
    }
  }
  // The extra 7 bytes keep the length from being a multiple of the block sizes above, so the end
  // of the log falls inside a block.
  std::string tail(3 * 1048576 + 7, '.');
  EXPECT_EQ(upload("1", "1", tail + "ECONNRESET").out, "retry\n");
  // One letter short at the very end must not count, nor may the bare "503" below, whose space
  // never comes.
  EXPECT_EQ(upload("1", "1", tail + "ECONNRESE").out, "stop\n");
  EXPECT_EQ(upload("1", "1", tail + "503").out, "stop\n");
  EXPECT_EQ(upload("1", "1", tail + "503 ").out, "retry\n");
}

// An independent reading of the pattern: fold the text, then look for each
// alternative as plain text.
bool reference(std::string text) {
  // Searches on from the place just replaced. This ends because the new letter never contains the
  // longer sequence it stands for.
  auto replace = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
    }
  };
  // Must come before the search: the long s (two bytes) and the Kelvin sign (three bytes) become
  // the plain letters that the alternatives are spelled with.
  replace("\xC5\xBF", "s");
  replace("\xE2\x84\xAA", "k");
  // Touches A to Z alone, so bytes of other characters stay as they are.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* lit : {"not authorized", "econnreset", "etimedout", "socket hang up",
                          "eai_again", "fetch failed", "502 ", "503 ", "504 "}) {
    if (text.find(lit) != std::string::npos) return true;
  }
  return false;
}

TEST(TransientScan, PiecesOfAnySizeGiveTheAnswerOfTheWholeText) {
  // Texts made of near misses and alternatives, in every letter case.
  const std::vector<std::string> parts = {
      "not authorized",
      "not authorize",
      "econnreset",
      "econnrese",
      "etimedout",
      "etimedou",
      "socket hang up",
      "socket hang u",
      "\xC5\xBF"
      "ocket hang up",
      "soc\xE2\x84\xAA"
      "et hang up",
      "\xE2\x84\xAA",
      "\xC5",
      "\xBF",
      "eai_again",
      "eai_agai",
      "fetch failed",
      "fetch faile",
      "502 ",
      "503 ",
      "504 ",
      "505 ",
      "50",
      "2",
      " ",
      "\n",
      "\r",
      "x",
      "0123456789",
      "the quick brown fox ",
  };
  // The fixed seed gives the same sequence of random numbers on each run, so a failure can be
  // repeated.
  std::mt19937 random(2026);
  int matched = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Zero parts give an empty text; the scan below then gets no piece at all and must still
    // answer false.
    const int count = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < count; ++i) {
      // A copy, because the letter case and the length are changed below and the table must stay
      // whole.
      std::string part =
          parts[std::uniform_int_distribution<std::size_t>(0, parts.size() - 1)(random)];
      for (char& c : part) {
        if (c >= 'a' && c <= 'z' && random() % 2 == 0) c = static_cast<char>(c - 'a' + 'A');
      }
      // Near misses only: cut the part short now and then.
      if (random() % 4 == 0 && part.size() > 1) part.pop_back();
      // Parts are joined with nothing between them, so matches also arise across neighbours: "50",
      // "2" and " " make "502 ", and the two lone bytes "\xC5" and "\xBF" make a long s.
      text += part;
    }
    const bool expected = reference(text);
    matched += expected;
    ASSERT_EQ(deploy::transientError(text), expected) << text;
    const std::size_t block = std::uniform_int_distribution<std::size_t>(1, 40)(random);
    deploy::transientScan scan(block);
    std::size_t at = 0;
    while (at < text.size()) {
      // At least one byte, so the loop moves on, and at most the block size; the next line cuts
      // the last piece to what is left. Pieces longer than the block are left to the next test.
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, block)(random);
      n = std::min(n, text.size() - at);
      scan.feed(std::string_view(text).substr(at, n));
      at += n;
    }
    ASSERT_EQ(scan.found(), expected) << "block " << block << ": " << text;
  }
  // Of the 3000 texts more than 300 must match and, with the next line, more than 300 must not, so
  // neither answer goes nearly untested.
  EXPECT_GT(matched, 300);
  EXPECT_LT(matched, 2700);
}

TEST(TransientScan, EveryAlternativeAtEverySplitOfOneBoundary) {
  for (const std::string lit : {"Not authorized", "ECONNRESET", "ETIMEDOUT", "socket hang up",
                                "EAI_AGAIN", "fetch failed", "502 ", "503 ", "504 ",
                                "\xC5\xBF"
                                "oc\xE2\x84\xAA"
                                "et hang up"}) {
    // Each lead shifts the match by one byte against the block size. With lead 5 and block 16,
    // "Not authorized" covers bytes 5 to 18 and so crosses the boundary at 16.
    for (std::size_t lead = 0; lead < 40; ++lead) {
      const std::string text = std::string(lead, 'q') + lit + "!";
      for (std::size_t block : {1u, 2u, 3u, 7u, 16u, 17u, 32u, 33u}) {
        deploy::transientScan scan(block);
        // The whole text goes in with one call, mostly far longer than the block size given, and
        // feed itself returns whether a match was found.
        EXPECT_TRUE(scan.feed(text)) << lit << " lead " << lead << " block " << block;
        // Needs a scan of its own, since the first one has already seen a match. Its text ends one
        // byte before the match is complete, which also drops the "!".
        deploy::transientScan shortBy1(block);
        EXPECT_FALSE(shortBy1.feed(text.substr(0, lead + lit.size() - 1)))
            << lit << " lead " << lead << " block " << block;
      }
    }
  }
}

}  // namespace
}  // namespace trainhelper::testing
