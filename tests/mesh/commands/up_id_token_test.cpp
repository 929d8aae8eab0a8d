// `up` with an ID token from VESK_MESH_ID_TOKEN_FILE and no join key: a
// token of an issuer the network trusts joins the node (ephemeral, as the
// issuer says); a refused one ends `up` with the server's reason and a
// non-zero status, never waiting for approval.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "test_issuer.h"

namespace mesh {
namespace {

using testing::Background;
using testissuer::SigningKey;

// Serves both as the `--url` of the issuer added below and as the `iss` claim of the tokens, so
// the two match. Its signing keys come from `--jwks-file`.
constexpr const char* kIssuer = "https://ci.example.test";

// Whole seconds since the Unix epoch, the form that a token's `iat` and `exp` claims take; hence
// system_clock and not steady_clock.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(UpIdToken, ATrustedTokenJoinsAndARefusedOneEndsUp) {
  testing::TempDir dir{"idtoken"};
  const std::string ctl = dir.path + "/ctl";
  const std::string listen = "127.0.0.1:" + std::to_string(testing::freePort());
  Background server({testing::controlBin(), "serve", "--listen", listen, "--state", ctl,
                     "--allow-loopback-endpoints"},
                    dir.path + "/ctl.log");
  ASSERT_TRUE(server.waitForLog("listening")) << server.log();
  const SigningKey key = SigningKey::ec("ec-1");
  const std::string jwks = dir.path + "/jwks.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before `issuer add` reads it.
  std::ofstream(jwks) << testissuer::keySet({&key});
  auto added = testing::runProgram({testing::controlBin(), "issuer", "add", "--state", ctl, "ci",
                                    "--url", kIssuer, "--audience", "vesk", "--jwks-file", jwks,
                                    "--claim", "repository=acme/*", "--ephemeral"});
  ASSERT_EQ(added.code, 0) << added.err;

  // Writes a signed token, valid for 300 s from now, and returns its path. Both tokens share key,
  // issuer and repository, so the audience decides which is refused; the name doubles as `jti`,
  // which keeps the two ids distinct. The file ends in a newline, which `up` has to cope with.
  auto tokenFile = [&](const std::string& name, const std::string& audience) {
    const std::int64_t now = unixNow();
    const std::string path = dir.path + "/" + name + ".jwt";
    std::ofstream(path) << testissuer::signedToken(key, {{"iss", kIssuer},
                                                         {"aud", audience},
                                                         {"repository", "acme/web"},
                                                         {"iat", now},
                                                         {"exp", now + 300},
                                                         {"jti", name}})
                        << "\n";
    return path;
  };
  const std::string url = "http://" + listen;
  auto upArgs = [&](const std::string& name) {
    return std::vector<std::string>{testing::meshBin(), "up",
                                    "--control",        url,
                                    "--name",           name,
                                    "--state",          dir.path + "/" + name,
                                    "--socket",         dir.path + "/" + name + ".sock"};
  };
  // Keeps a join key set in the environment of the test run from reaching `up`, where it could
  // take the place of the token.
  const testing::EnvChanges noKey = {{"VESK_MESH_AUTHKEY", std::nullopt},
                                     {"VESK_MESH_AUTHKEY_FILE", std::nullopt}};

  testing::EnvChanges refusedEnv = noKey;
  refusedEnv["VESK_MESH_ID_TOKEN_FILE"] = tokenFile("refused", "x");
  // Needs `up` to end by itself: there is no signal to stop it here, unlike the node below.
  auto refused = testing::runProgram(upArgs("refused"), refusedEnv);
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, ::testing::EndsWith(" vesk-mesh: can't join " + url +
                                               ": control server refused this node: ID token "
                                               "refused: audience \"x\" is not \"vesk\"\n"));
  EXPECT_THAT(refused.err, ::testing::Not(::testing::HasSubstr("approv")));

  testing::EnvChanges env = noKey;
  env["VESK_MESH_ID_TOKEN_FILE"] = tokenFile("runner", "vesk");
  Background node(upArgs("runner"), dir.path + "/runner.log", env);
  ASSERT_TRUE(node.waitForLog("on the network as runner")) << node.log();
  auto nodes = testing::runProgram({testing::controlBin(), "nodes", "--state", ctl, "--json"});
  auto listed = nlohmann::json::parse(nodes.out, nullptr, false);
  // A parse failure gives a discarded value, not an exception, and fails is_array(). Size 1 also
  // shows that the refused attempt left no node behind.
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << nodes.out;
  EXPECT_EQ(listed[0]["name"], "runner");
  // `up` was given no ephemeral option; this comes from the issuer's `--ephemeral`.
  EXPECT_EQ(listed[0]["ephemeral"], true);
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0) << node.log();
  // A token's header is base64url of JSON that opens with `{"`, which encodes to `eyJ`. Read last,
  // the log covers both attempts.
  EXPECT_THAT(server.log(), ::testing::Not(::testing::HasSubstr("eyJ"))) << "a token was logged";
}

}  // namespace
}  // namespace mesh
