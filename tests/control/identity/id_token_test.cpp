// Joining with an ID token: a test issuer's keys from a key-set file and by
// discovery over HTTPS on loopback, a valid token that joins an ephemeral
// node, and one refused token per check, each with its message and its
// count in the metrics.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "control/base/timestamp.h"
#include "control/identity/issuer_keys.h"
#include "test_issuer.h"
#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

using testissuer::SigningKey;

constexpr const char* kIssuerUrl = "https://ci.example.test";

std::int64_t now() {
  return control::unixNow();
}

// Claims that meet the issuer rules of the tests below, valid from now for 300 seconds. Give each
// token its own jti, because a second use of one is refused as a replay.
json claimsOf(const std::string& iss, const std::string& jti) {
  return {{"iss", iss},
          {"aud", "vesk"},
          {"sub", "repo:acme/web:ref:refs/heads/main"},
          {"repository", "acme/web"},
          {"ref", "refs/heads/main"},
          {"iat", now()},
          {"nbf", now()},
          {"exp", now() + 300},
          {"jti", jti}};
}

// The server's answer to a node that brings this token.
json joinWith(int port, const std::string& token) {
  // The node lives only for this call. It brings no join key, so the token is all that can admit
  // it.
  TestNode node(port);
  node.idToken = token;
  return node.login("runner", "");
}

// The folder above the state folder, so that key sets and certificates lie beside the server's
// state and not in it.
std::string dirOf(const TestServer& server) {
  return std::filesystem::path(server.stateDir()).parent_path();
}

// The temporary stream is closed at the end of this statement, so the file is complete before its
// path is handed on.
std::string writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

// The server is started with port 0 and the system picks the port, so the address is read from the
// log, from the marker to the end of that line. The result is empty when no such line is there or
// curl cannot be started.
std::string scrapeMetrics(const TestServer& server) {
  const std::string log = server.log();
  const std::string marker = "metrics on http://";
  auto from = log.find(marker);
  if (from == std::string::npos) return {};
  from += marker.size();
  std::string url = "http://" + log.substr(from, log.find('\n', from) - from);
  FILE* p = ::popen(("curl -sS --fail --max-time 10 '" + url + "'").c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A good token joins first, then each case aims at one check. The refusal is looked at from three
// sides: the message to the node, the list of nodes, and the counter of its reason.
TEST(IdToken, RefusedTokensSayWhichCheckFailed) {
  const SigningKey rsa = SigningKey::rsa("rsa-1");
  const SigningKey ec = SigningKey::ec("ec-1");
  const SigningKey stranger = SigningKey::ec("ec-1");  // same key ID, another key
  const SigningKey unlisted = SigningKey::ec("ec-9");
  TestServer server;
  server.start({"--metrics", "127.0.0.1:0"});
  // The set lists neither stranger nor unlisted: the first fails at the signature under a listed
  // key ID, the second already at the key lookup.
  const std::string jwks = writeFile(dirOf(server) + "/jwks.json", testissuer::keySet({&rsa, &ec}));
  auto added = server.command(
      "issuer", {"add", "ci", "--url", kIssuerUrl, "--audience", "vesk", "--jwks-file", jwks,
                 "--claim", "repository=acme/*", "--claim", "ref=refs/heads/main", "--tag", "ci"});
  ASSERT_EQ(added.status, 0) << added.err;

  // This join shows that the rule and the key set accept a good token, so the refusals below are
  // due to what each case changes. It also spends the jti job-1, which the replay case needs.
  const std::string valid = testissuer::signedToken(rsa, claimsOf(kIssuerUrl, "job-1"));
  ASSERT_EQ(joinWith(server.port(), valid)["type"], "welcome");

  // Overwrites only the given claims and leaves the rest valid. The separate jti rules out a
  // replay as the reason for a refusal.
  auto claims = [](const char* jti, json changes) {
    json c = claimsOf(kIssuerUrl, jti);
    for (const auto& [k, v] : changes.items()) c[k] = v;
    return c;
  };
  // Read once, so that the times in the tokens and in the expected messages agree to the second
  // however long the cases take.
  const std::int64_t t = now();
  const json hsHeader{{"alg", "HS256"}, {"kid", "rsa-1"}};
  // The HMAC over this input is keyed with the text of the RSA public key, which is no secret. A
  // verifier that let the token's header choose the algorithm would find that signature correct,
  // so the algorithm has to be held against the accepted ones.
  const std::string hsInput =
      testissuer::base64Url(hsHeader.dump()) + "." + testissuer::base64Url(claims("hs", {}).dump());
  struct Case {
    const char* reason;
    std::string token;
    std::string message;
  };
  // The times lie well outside the clock skew: expired 120 seconds ago, or valid only in 600
  // seconds, while the discovery test below has a start 30 seconds ahead accepted.
  const Case cases[] = {
      {"signature", testissuer::signedToken(stranger, claims("sig", {})),
       "the signature does not verify with key \"ec-1\" of issuer \"ci\""},
      {"algorithm",
       testissuer::assemble({{"alg", "none"}, {"kid", "ec-1"}}, claims("none", {}), ""),
       "algorithm \"none\" is not accepted (only RS256 and ES256 are)"},
      {"algorithm",
       hsInput + "." + testissuer::base64Url(testissuer::hmacSha256(rsa.publicPem(), hsInput)),
       "algorithm \"HS256\" is not accepted (only RS256 and ES256 are)"},
      {"algorithm", testissuer::signedToken(rsa, claims("mixed", {}), {{"kid", "ec-1"}}),
       "algorithm \"RS256\" is not the one of key \"ec-1\" (ES256)"},
      {"unknown_key", testissuer::signedToken(unlisted, claims("kid", {})),
       "no key of issuer \"ci\" has the key ID \"ec-9\""},
      {"issuer", testissuer::signedToken(ec, claims("iss", {{"iss", "https://other.test"}})),
       "issuer \"https://other.test\" is not trusted by this network"},
      {"audience", testissuer::signedToken(ec, claims("aud", {{"aud", "x"}})),
       "audience \"x\" is not \"vesk\""},
      {"expired", testissuer::signedToken(ec, claims("exp", {{"exp", t - 120}})),
       "it expired at " + control::rfc3339(t - 120)},
      {"not_yet_valid", testissuer::signedToken(ec, claims("nbf", {{"nbf", t + 600}})),
       "it is not valid before " + control::rfc3339(t + 600)},
      {"claim", testissuer::signedToken(ec, claims("ref", {{"ref", "refs/heads/dev"}})),
       "claim \"ref\" is \"refs/heads/dev\", which does not match \"refs/heads/main\""},
      {"replayed", valid, "its jti was used before"},
  };
  for (const Case& c : cases) {
    json answer = joinWith(server.port(), c.token);
    EXPECT_EQ(answer.value("type", ""), "error") << c.reason;
    EXPECT_EQ(answer.value("message", ""), "ID token refused: " + c.message) << c.reason;
  }
  auto nodes = server.command("nodes", {"--json"});
  EXPECT_EQ(json::parse(nodes.out).size(), 1u) << nodes.out;  // only the valid one joined
  const std::string metrics = scrapeMetrics(server);
  // Three cases fail on the algorithm: none, HS256, and RS256 under the key ID of an EC key. The
  // other reasons have one case each.
  for (const auto& [reason, count] : std::map<std::string, int>{{"signature", 1},
                                                                {"algorithm", 3},
                                                                {"unknown_key", 1},
                                                                {"issuer", 1},
                                                                {"audience", 1},
                                                                {"expired", 1},
                                                                {"not_yet_valid", 1},
                                                                {"claim", 1},
                                                                {"replayed", 1}}) {
    // The line feed closes the number: without it a search for 1 would also match 12.
    EXPECT_NE(metrics.find("vesk_control_id_token_refusals_total{reason=\"" + reason + "\"} " +
                           std::to_string(count) + "\n"),
              std::string::npos)
        << reason << "\n"
        << metrics;
  }
  // Still 1 although the valid token came twice, since the replay counts as a refusal and not as a
  // join.
  EXPECT_NE(metrics.find("vesk_control_joins_total{kind=\"id_token\"} 1\n"), std::string::npos);
  // Searches for the signature, the part after the last dot, without which the rest of a token is
  // of no use.
  EXPECT_EQ(server.log().find(valid.substr(valid.rfind('.'))), std::string::npos)
      << "a token went to the log";
}

// Here the rule names no key-set file, so the server finds the keys through the discovery
// document. The hits on /jwks show when it fetched: once for the first join and once more after
// the rotation.
TEST(IdToken, DiscoveredKeysJoinAnEphemeralNodeAndAreFetchedAgainForANewKeyId) {
  const SigningKey first = SigningKey::ec("ec-1");
  const SigningKey next = SigningKey::rsa("rsa-2");
  TestServer server;
  testissuer::HttpsFiles issuer(testissuer::makeLoopbackCertificate(dirOf(server)));
  issuer.put("/.well-known/openid-configuration",
             json{{"issuer", issuer.url()}, {"jwks_uri", issuer.url() + "/jwks"}}.dump());
  issuer.put("/jwks", testissuer::keySet({&first}));
  // The short gap keeps the wait after the rotation to about a second. The CA file lets the server
  // accept the loopback issuer's certificate.
  server.start({"--jwks-refetch", "1s"},
               {"VESK_CONTROL_ISSUER_CA_FILE=" + dirOf(server) + "/issuer-cert.pem"});
  auto added = server.command(
      "issuer", {"add", "gh", "--url", issuer.url(), "--audience", "vesk", "--claim",
                 "repository=acme/*", "--tag", "runner", "--tag", "ci", "--ephemeral"});
  ASSERT_EQ(added.status, 0) << added.err;
  auto listed = server.command("issuer", {"list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Added as runner, then ci: the tags are listed in sorted order.
  EXPECT_EQ(json::parse(listed.out)[0]["tags"], json::array({"ci", "runner"}));

  // An audience among others, and a start within the clock skew, are taken.
  json early = claimsOf(issuer.url(), "a");
  early["aud"] = json::array({"other", "vesk"});
  early["nbf"] = now() + 30;
  json welcome = joinWith(server.port(), testissuer::signedToken(first, early));
  ASSERT_EQ(welcome.value("type", ""), "welcome") << welcome.dump();
  auto nodes = json::parse(server.command("nodes", {"--json"}).out);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["ephemeral"], true);
  EXPECT_EQ(nodes[0]["tags"], json::array({"ci", "runner"}));
  EXPECT_EQ(issuer.hits("/jwks"), 1);

  // The issuer rotates its keys: a token of the new key ID is taken once the
  // refetch gap has passed, after one more fetch.
  issuer.put("/jwks", testissuer::keySet({&first, &next}));
  json answer;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // Until the gap is over the server keeps the old set and must refuse with exactly the message
  // below. Each try has a new jti (b0, b1 and so on), so a later one cannot fail as a replay.
  for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
    answer = joinWith(server.port(), testissuer::signedToken(
                                         next, claimsOf(issuer.url(), "b" + std::to_string(n))));
    if (answer.value("type", "") == "welcome") break;
    EXPECT_EQ(answer.value("message", ""),
              "ID token refused: no key of issuer \"gh\" has the key ID \"rsa-2\"");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(answer.value("type", ""), "welcome") << answer.dump();
  // One hit from before the rotation and one that brought the new key, so the refused tries caused
  // no fetch.
  EXPECT_EQ(issuer.hits("/jwks"), 2);
}

// Tokens of a key ID that the kept set lacks fetch the set again once per
// gap at most, however many come; a first fetch that fails says why.
TEST(IdToken, AnUnknownKeyIdFetchesTheKeysAgainAtMostOncePerGap) {
  const SigningKey first = SigningKey::ec("k1");
  const SigningKey next = SigningKey::ec("k2");
  // The fetch function holds these three by reference, so the test can swap the key set, count the
  // calls and make them fail while an IssuerKeys is in use.
  std::string jwks = testissuer::keySet({&first});
  int fetches = 0;
  bool down = false;
  auto fetch = [&](const std::string& url) -> control::Result<std::string> {
    ++fetches;
    if (down) return control::fail("issuer down");
    if (url == std::string(kIssuerUrl) + "/.well-known/openid-configuration") {
      return json{{"jwks_uri", std::string(kIssuerUrl) + "/jwks"}}.dump();
    }
    return jwks;
  };
  control::IssuerRule rule;
  rule.name = "ci";
  // The rule's URL ends in a slash, but the fetch function knows the discovery URL with a single
  // one, so keysFor has to join the two without doubling it.
  rule.url = std::string(kIssuerUrl) + "/";
  // An hour cannot pass during the test, so that gap blocks every refetch; a gap of zero blocks
  // none.
  for (auto gap :
       {std::chrono::milliseconds(std::chrono::hours(1)), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(gap.count());
    fetches = 0;
    jwks = testissuer::keySet({&first});
    // A new object for each gap, so no keys are kept from the round before.
    control::IssuerKeys keys(fetch, gap);
    ASSERT_TRUE(keys.keysFor(rule, "k1"));
    EXPECT_EQ(fetches, 2);  // the discovery document, then the set
    jwks = testissuer::keySet({&first, &next});
    for (int i = 0; i < 3; ++i) {
      auto set = keys.keysFor(rule, "k2");
      ASSERT_TRUE(set);
      // Within the gap the call still succeeds and returns the kept set, only without k2. The
      // caller has to look the key up and handle null.
      EXPECT_EQ((*set)->find("k2", "") != nullptr, gap.count() == 0);
    }
    // With no gap, the first request for k2 fetches the discovery document and the set again, 2 +
    // 2 = 4, and the other two find k2 in the kept set. With an hour's gap the count stays at 2.
    EXPECT_EQ(fetches, gap.count() == 0 ? 4 : 2);  // then at hand: no more fetches
  }
  down = true;
  // Starts with no kept set, so even k1 needs a fetch, and the error of that fetch must reach the
  // caller unchanged.
  control::IssuerKeys keys(fetch, std::chrono::milliseconds(0));
  auto none = keys.keysFor(rule, "k1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "issuer down");
}

}  // namespace
}  // namespace controltest
