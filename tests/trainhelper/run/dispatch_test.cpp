// The command line's entry: command words, usage, the version line, and the
// catch at the command boundary.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "run/dispatch.h"
#include "run/forms.h"
#include "test_brain.h"

namespace trainhelper::testing {
namespace {

const std::string kUsage = "usage: vesk-train-helper ask|round|deploy|version\n";

struct lineCase {
  std::vector<std::string> args;
  int code;
  bool usage;  // the usage text on standard error, nothing on standard output
};

// The helper is started as a real process with an empty environment map, so none of these lines
// may depend on a variable being set. Command words match exactly: letter case, a leading dash
// pair or one more letter makes a word unknown. The last row is the counterpart: extra words after
// version are ignored and the code stays 0.
TEST(Dispatch, CommandLinesThatFitNoCommandGiveUsageAnd64) {
  const lineCase cases[] = {
      {{}, 64, true},
      {{"ASK"}, 64, true},
      {{"Version"}, 64, true},
      {{"--version"}, 64, true},
      {{""}, 64, true},
      {{"deploys"}, 64, true},
      {{"version", "extra", "words"}, 0, false},
  };
  for (const lineCase& c : cases) {
    ProcessResult r = runProcess(VESK_HELPER_TESTKEY_BIN, c.args, {});
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.code, c.code) << shown;
    if (c.usage) {
      EXPECT_EQ(r.err, kUsage) << shown;
      EXPECT_EQ(r.out, "") << shown;
    } else {
      // Standard output isn't compared here for the version row; the next test checks that text.
      EXPECT_EQ(r.err, "") << shown;
    }
  }
}

TEST(Dispatch, VersionNamesTheBuiltInKey) {
  ProcessResult test = runProcess(VESK_HELPER_TESTKEY_BIN, {"version"}, {});
  EXPECT_EQ(test.code, 0);
  EXPECT_EQ(test.out, "vesk-train-helper protocol 3 key " + testKeyID() + "\n");
  ProcessResult real = runProcess(VESK_HELPER_BIN, {"version"}, {});
  EXPECT_EQ(real.code, 0);
  // The real key's identifier isn't fixed by this test, so only the length is compared, with a
  // sample of 16 hex digits in its place. A dash for a missing key would come out 15 characters
  // short and stop the test here.
  ASSERT_EQ(real.out.size(),
            std::string("vesk-train-helper protocol 3 key 0123456789abcdef\n").size());
  // Equal lines would mean that the real program carries the test key.
  EXPECT_NE(real.out, test.out);
}

TEST(Dispatch, VersionWithAnEmptyKeyTextPrintsDash) {
  ProcessResult r = runProcess(VESK_HELPER_NOKEY_BIN, {"version"}, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "vesk-train-helper protocol 3 key -\n");
}

TEST(Dispatch, VersionLoadsNeitherTheHttpNorTheCryptoLibrary) {
  // The loader names every library it loads, dlopen included.
  ProcessResult r = runProcess(VESK_HELPER_BIN, {"version"}, {{"LD_DEBUG", "files"}});
  EXPECT_EQ(r.code, 0);
  // This shows that the trace was written at all. Without it, the three checks for absent
  // libraries would also pass on an empty trace.
  EXPECT_NE(r.err.find("libc.so"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("libcrypto"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("libssl"), std::string::npos) << r.err;
  // A post does load it.
  TempDir dir;
  dir.write("runner.json", R"({"token":"t"})");
  ProcessResult posting = runProcess(VESK_ASK_DRIVER_BIN, {"pick", "/p"},
                                     {{"LD_DEBUG", "files"},
                                      {"VESKPOD_CONFIG", dir.file("runner.json")},
                                      {"VESKHALL_SERVER", TestBrain::refusedBase()}});
  EXPECT_EQ(posting.code, 2);
  // Finding the library here proves that the trace does name it once it is loaded, which gives the
  // absence checks above their meaning.
  EXPECT_NE(posting.err.find("libcurl.so.4"), std::string::npos) << posting.err;
}

// The line is printed before the throw, so the test can tell whether output made before a failure
// survives it. With the single argument "pick", at(5) throws std::out_of_range.
int printsThenFails(const std::vector<std::string>& args) {
  std::printf("first line\n");
  return static_cast<int>(args.at(5).size());  // out of range
}
int throwsAnything(const std::vector<std::string>&) {
  // An int is no std::exception, so just a catch-all handler at the boundary can stop it.
  throw 7;
}
int givesItsCode(const std::vector<std::string>& args) {
  // The code shows how many arguments arrive: "deploy a b" gives 2 + 40 = 42, so the command word
  // itself is not passed on.
  return static_cast<int>(args.size()) + 40;
}

TEST(Dispatch, FailureEscapingAHandlerBecomesItsCodeAndKeepsWhatWasPrinted) {
  // The third member is the code for a handler that throws. The deploy row has 70 there but
  // returns normally, so its own 42 must come through.
  const command table[] = {
      {"ask", printsThenFails, 2}, {"round", throwsAnything, 70}, {"deploy", givesItsCode, 70}};
  struct {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"ask", "pick"}, 2, "first line\n"},
      {{"round", "pick"}, 70, ""},
      {{"deploy", "a", "b"}, 42, ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = dispatch(c.args, table);
    // The handler's line may still be in stdio's buffer; it has to reach the captured descriptor
    // before the text is compared.
    std::fflush(stdout);
    EXPECT_EQ(code, c.code) << c.args[0];
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out) << c.args[0];
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.args[0];
  }
}

// A form's handler: its code is 10 times the number of arguments it got
// after the form word, and it wants at least one of them.
int countsAfterTheWord(const std::vector<std::string>& args) {
  // With no argument left, kShowUsage asks dispatchForms for the usage text and code 64. For "pick
  // a b" two arguments are left, giving 20.
  return args.empty() ? kShowUsage : static_cast<int>(args.size()) * 10;
}
int quiet64(const std::vector<std::string>&) {
  // The same code as a usage failure, but returned as a plain number, so no usage text may follow.
  return 64;
}

TEST(DispatchForms, TheFormWordChoosesAndTheUsageTextComesOnlyWhereTheTableSays) {
  const form forms[] = {{"pick", countsAfterTheWord}, {"red", quiet64}};
  const formTable withUsage{forms, "usage: forms\n"};
  // The third member silences just the case with no form word at all. An unknown word still prints
  // the usage text, as the "other" row shows, and leaving the member out prints it in both cases.
  const formTable quietWithoutWord{forms, "usage: forms\n", false};
  struct {
    const formTable* table;
    std::vector<std::string> args;
    int code;
    bool usage;
  } cases[] = {
      {&withUsage, {"pick", "a", "b"}, 20, false},
      {&withUsage, {"pick"}, 64, true},  // the handler's kShowUsage
      {&withUsage, {"red", "x"}, 64, false},
      {&withUsage, {"Pick", "a"}, 64, true},
      {&withUsage, {""}, 64, true},
      {&withUsage, {}, 64, true},
      {&quietWithoutWord, {}, 64, false},
      {&quietWithoutWord, {"other"}, 64, true},
  };
  for (const auto& c : cases) {
    // The printed list keeps {} and {""} apart in a failure message, which args[0] could not do.
    const std::string shown = ::testing::PrintToString(c.args);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dispatchForms(*c.table, c.args), c.code) << shown;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.usage ? "usage: forms\n" : "") << shown;
  }
}

}  // namespace
}  // namespace trainhelper::testing
