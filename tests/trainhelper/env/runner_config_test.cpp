// Finding the runner configuration and the server base.
#include <gtest/gtest.h>

#include "env/runner_config.h"
#include "jsjson/writer.h"
#include "scoped_env.h"
#include "test_brain.h"

namespace trainhelper::testing {
namespace {

// Tables of file contents drive two lookups. runnerConfig() tries the file named by VESKPOD_CONFIG
// and then the one under the given home; serverOf() picks the server base from VESKHALL_SERVER,
// the configuration or the built-in default. The variables are set before each call and the files
// are written to a temporary folder, so the outcome rests on the table row. Results are compared
// as JSON text, which also shows that the chosen object comes back whole and is not merged with
// the other candidate.
struct configCase {
  const char* name;
  const char* fromVariable;  // content of the VESKPOD_CONFIG file; nullptr: variable unset
  const char* fromHome;      // content of HOME/.config/veskpod/runner.json; nullptr: no file
  const char* want;          // Stringify of the result; "" for nothing
};

// Truthy is meant as in JavaScript: "", 0, false and null are passed over, while an empty array or
// an object counts as a token.
TEST(RunnerConfig, FirstCandidateWithATruthyTokenIsTaken) {
  const configCase cases[] = {
      {"variable first", R"({"token":"v"})", R"({"token":"h"})", R"({"token":"v"})"},
      {"empty token passes", R"({"token":""})", R"({"token":"h"})", R"({"token":"h"})"},
      {"zero token passes", R"({"token":0})", R"({"token":"h"})", R"({"token":"h"})"},
      {"false token passes", R"({"token":false})", R"({"token":"h"})", R"({"token":"h"})"},
      {"null token passes", R"({"token":null,"server":"s"})", R"({"token":1})", R"({"token":1})"},
      {"no token passes", R"({"server":"s"})", R"({"token":[]})", R"({"token":[]})"},
      {"byte-order mark passes", "\xef\xbb\xbf{\"token\":\"v\"}", R"({"token":"h"})",
       R"({"token":"h"})"},
      {"array passes", R"([{"token":"v"}])", R"({"token":"h"})", R"({"token":"h"})"},
      {"broken JSON passes", R"({"token":"v")", R"({"token":"h"})", R"({"token":"h"})"},
      {"two values pass", R"({"token":"v"} {})", R"({"token":"h"})", R"({"token":"h"})"},
      {"home alone", nullptr, R"({"token":"h","x":1})", R"({"token":"h","x":1})"},
      {"token kind kept", R"({"token":{"id":2}})", nullptr, R"({"token":{"id":2}})"},
      {"none taken", R"({"token":""})", R"({"token":0})", ""},
  };
  for (const configCase& c : cases) {
    // A fresh folder for each case matters because nullptr means no file: one left by the case
    // before would be found and taken.
    TempDir dir;
    if (c.fromVariable) dir.write("variable.json", c.fromVariable);
    if (c.fromHome) dir.write("home/.config/veskpod/runner.json", c.fromHome);
    ScopedEnv env({{"VESKPOD_CONFIG",
                    c.fromVariable ? std::optional(dir.file("variable.json")) : std::nullopt}});
    jsjson::V* got = runnerConfig("unused", dir.file("home"));
    // Wrapped in a std::string because comparing two char pointers would compare addresses, not
    // texts.
    if (std::string(c.want).empty()) {
      // /etc/veskpod/runner.json is the last candidate; it isn't there on test machines.
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      EXPECT_EQ(jsjson::Stringify(got), c.want) << c.name;
    }
  }
}

TEST(RunnerConfig, EmptyVariableAndMissingFileFallThrough) {
  TempDir dir;
  dir.write("home/.config/veskpod/runner.json", R"({"token":"h"})");
  // Set but empty, naming a missing file, and naming a folder: three ways for the variable to give
  // no readable file.
  for (const std::string& variable :
       std::vector<std::string>{"", dir.file("missing.json"), dir.path()}) {
    ScopedEnv env({{"VESKPOD_CONFIG", variable}});
    EXPECT_EQ(jsjson::Stringify(runnerConfig("", dir.file("home"))), R"({"token":"h"})")
        << variable;
  }
}

TEST(ServerOf, VariableThenConfigurationThenDefaultWithoutTrailingSlashes) {
  struct {
    std::optional<std::string> variable;
    const char* config;  // JSON text, nullptr for no configuration
    std::string want;
  } cases[] = {
      {"https://a.example//", R"({"server":"https://b.example"})", "https://a.example"},
      {"/", nullptr, ""},
      {"https://a.example/p/", nullptr, "https://a.example/p"},
      {"", R"({"server":"https://b.example///"})", "https://b.example"},
      {std::nullopt, R"({"server":"https://b.example"})", "https://b.example"},
      {std::nullopt, R"({"server":""})", VESK_DEFAULT_SERVER},
      {std::nullopt, R"({"server":0})", VESK_DEFAULT_SERVER},
      {std::nullopt, R"({"server":null})", VESK_DEFAULT_SERVER},
      {std::nullopt, R"({"server":1e21})", "1e+21"},
      {std::nullopt, R"({"server":true})", "true"},
      {std::nullopt, R"({"server":["https://c",["d/"]]})", "https://c,d"},
      {std::nullopt, R"({"server":{}})", "[object Object]"},
      {std::nullopt, R"({"token":"t"})", VESK_DEFAULT_SERVER},
      {std::nullopt, R"([1])", VESK_DEFAULT_SERVER},
      {std::nullopt, nullptr, VESK_DEFAULT_SERVER},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"VESKHALL_SERVER", c.variable}});
    // The parse result is used without a check, so a new row must hold valid JSON; it need not be
    // an object, as [1] shows.
    jsjson::V* config = c.config ? *jsjson::Parse(c.config) : nullptr;
    EXPECT_EQ(serverOf("", "", config), c.want) << (c.config ? c.config : "-");
  }
  std::string fallback = VESK_DEFAULT_SERVER;
  // The default comes from a build definition and the table compares with it as it stands, so its
  // form is checked separately.
  EXPECT_TRUE(fallback.starts_with("https://")) << fallback;
  EXPECT_FALSE(fallback.ends_with("/")) << fallback;
}

}  // namespace
}  // namespace trainhelper::testing
