// Join keys as people hand them to `up`: with a line end from a file or a
// shell, blanks from a copy, in upper case; through --authkey and through
// VESK_MESH_AUTHKEY. The control server has its own self-signed
// certificate, so the node trusts it only through the fingerprint that the
// key carries.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace mesh {
namespace {

using testing::Background;

std::string upper(std::string key) {
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A control server with its own self-signed certificate on a free loopback
// port, its state in ctl.
class JoinKeyForms : public ::testing::Test {
 protected:
  void SetUp() override {
    server.emplace(
        std::vector<std::string>{testing::controlBin(), "serve", "--listen", listen, "--state", ctl,
                                 "--tls", "self-signed", "--allow-loopback-endpoints"},
        dir.path + "/ctl.log");
    ASSERT_TRUE(server->waitForLog("listening")) << server->log();
  }
  testing::TempDir dir{"keyforms"};
  const std::string ctl = dir.path + "/ctl";
  const std::string listen = "127.0.0.1:" + std::to_string(testing::freePort());
  std::optional<Background> server;
};

TEST_F(JoinKeyForms, UpJoinsWithAKeyInAnyCaseAndWithSpaceAround) {
  struct Case {
    const char* what;
    std::string (*form)(const std::string&);
    bool inEnvironment;  // VESK_MESH_AUTHKEY, else --authkey
  };
  const Case cases[] = {
      {"a line end", [](const std::string& k) { return k + "\n"; }, false},
      {"blanks around", [](const std::string& k) { return "  " + k + "  "; }, true},
      {"upper case", [](const std::string& k) { return upper(k); }, false},
      {"upper case and CR LF", [](const std::string& k) { return "\t" + upper(k) + "\r\n"; }, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = testing::newAuthKey(ctl);
    ASSERT_EQ(key.size(), 4 + 40 + 1 + 64) << key;  // with the certificate's fingerprint
    const std::string name = "form" + std::to_string(++i);
    const std::string state = dir.path + "/" + name;
    std::vector<std::string> argv = {
        testing::meshBin(), "up",  "--control", "https://" + listen, "--name", name,
        "--state",          state, "--socket",  state + ".sock"};
    testing::EnvChanges env = {{"VESK_MESH_AUTHKEY", std::nullopt},
                               {"VESK_MESH_AUTHKEY_FILE", std::nullopt}};
    if (c.inEnvironment) {
      env["VESK_MESH_AUTHKEY"] = c.form(key);
    } else {
      argv.push_back("--authkey");
      argv.push_back(c.form(key));
    }
    Background node(argv, dir.path + "/" + name + ".log", env);
    ASSERT_TRUE(node.waitForLog("on the network as " + name)) << node.log();
    std::string pin = key.substr(key.size() - 64);
    pin.push_back('\n');
    EXPECT_EQ(fileText(state + "/server.pin"), pin);
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(), 0) << node.log();
  }
}

// A key that is not of the issued form is named as such before anything is
// sent: a fingerprint cut short would otherwise leave the server's own
// certificate unpinned and show as an untrusted certificate. The key itself
// stays unspent.
TEST_F(JoinKeyForms, UpNamesAMalformedKeyAsSuchAndSendsNothing) {
  const std::string key = testing::newAuthKey(ctl);
  ASSERT_EQ(key.size(), 4 + 40 + 1 + 64) << key;
  const std::string secret = key.substr(0, 44);
  const struct {
    std::string given, reason;
  } cases[] = {
      {"vmk-abc", "vmk- wants 40 hex digits behind it, not 3"},
      {"abc", "it does not begin with vmk-"},
      {"vmk-" + std::string(40, 'g'), "vmk- wants 40 hex digits behind it, not 40 characters"},
      {key.substr(0, key.size() - 10),
       "the server certificate's fingerprint at its end wants 64 hex digits, not 54 (was the key "
       "cut short?)"},
      {secret + "-",
       "the server certificate's fingerprint at its end wants 64 hex digits, not 0 "
       "(was the key cut short?)"},
      {key + "0", "the server certificate's fingerprint at its end wants 64 hex digits, not 65"},
  };
  const std::string url = "https://" + listen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto got = testing::runProgram({testing::meshBin(), "up", "--control", url, "--name", "m",
                                    "--state", dir.path + "/m", "--socket", dir.path + "/m.sock",
                                    "--authkey", c.given});
    EXPECT_EQ(got.code, 1);
    EXPECT_THAT(got.err, ::testing::EndsWith(" vesk-mesh: can't join " + url +
                                             ": malformed join key: " + c.reason + "\n"));
  }
  Background node({testing::meshBin(), "up", "--control", url, "--name", "m", "--state",
                   dir.path + "/m", "--socket", dir.path + "/m.sock", "--authkey", key},
                  dir.path + "/m.log", {{"VESK_MESH_AUTHKEY", std::nullopt}});
  ASSERT_TRUE(node.waitForLog("on the network as m")) << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0) << node.log();
}

}  // namespace
}  // namespace mesh
