// The admin API of serve --admin, against the real server: every route's
// answer and refusals, the console's session with its CSRF token, the bound
// on wrong tokens, and changes that reach the nodes and the audit log on
// either store.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "admin_client.h"
#include "fresh_store.h"
#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

// A token of `serve`'s store, made by the short command.
std::string addToken(TestServer& server, const std::string& name, bool readOnly = false) {
  std::vector<std::string> words = {"add", name};
  if (readOnly) words.push_back("--read-only");
  CommandResult r = server.command("admin-token", words);
  EXPECT_EQ(r.status, 0) << r.err;
  // The command prints the token on its first line; whatever follows is dropped.
  std::string token = r.out.substr(0, r.out.find('\n'));
  // The shape is part of what is tested: "vat-" and 48 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(token, std::regex("vat-[0-9a-f]{48}"))) << r.out;
  return token;
}

// Gives each test its own server with a full and a read-only token. Wrong tokens counted in one
// test therefore cannot cut off another.
class AdminApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which adminPort then finds out. The server has to
    // run before that, and a failed start leaves SetUp at once.
    ASSERT_NO_FATAL_FAILURE(server.start({"--admin", "127.0.0.1:0"}));
    port = adminPort(server);
    full = addToken(server, "ops");
    readOnly = addToken(server, "viewer", true);
  }
  TestServer server;
  int port = 0;
  std::string full, readOnly;
};

// Walks a table of requests against one server. The refusals also fix the order of the checks: a
// read-only token gets 403 for DELETE on node 0000 where the full one gets 404, so the right to
// change is checked before the node is looked up.
TEST_F(AdminApi, EveryRouteAnswersOrRefusesWithItsStatus) {
  enum Who { Full, ReadOnly, Nobody, Wrong };
  struct Case {
    // Selects the token sent with the request; Nobody and Wrong are the callers expected to get
    // 401.
    Who who;
    std::string method, path, body;
    int status;
    std::string answer;  // a field of the JSON answer, or a piece of its error
  };
  // The order matters for the issuer named ci: its first valid POST answers 201, and the same body
  // again must answer 409. Bodies are checked before ids, so the tag "Web" gives 400 on a node
  // that "web" finds missing with 404. The policy check is a POST that a read-only token may send,
  // so it answers 404 for unknown nodes and not 403.
  const std::vector<Case> cases = {
      {Full, "GET", "/api/v1/nodes", "", 200, "nodes"},
      {ReadOnly, "GET", "/api/v1/nodes", "", 200, "nodes"},
      {Full, "GET", "/api/v1/pending", "", 200, "pending"},
      {Full, "GET", "/api/v1/keys", "", 200, "keys"},
      {Full, "GET", "/api/v1/servers", "", 200, "servers"},
      {Full, "GET", "/api/v1/log?since=1h", "", 200, "log"},
      {Full, "GET", "/api/v1/session", "", 200, "name"},
      {Full, "GET", "/api/v1/log?since=soon", "", 400, "since:"},
      {Full, "POST", "/api/v1/keys", "{\"reusable\": \"yes\"}", 400, "reusable is true or false"},
      {Full, "POST", "/api/v1/keys", "{\"expires\": \"3 weeks\"}", 400, "expires:"},
      {Full, "POST", "/api/v1/keys", "not json", 400, "not a JSON object"},
      {Full, "POST", "/api/v1/keys", "{\"colour\": 1}", 400, "unknown field colour"},
      {Full, "POST", "/api/v1/pending/0000/approve", "", 404, "no pending node has the id 0000"},
      {Full, "POST", "/api/v1/pending/0000/deny", "", 404, "no pending node has the id 0000"},
      {Full, "DELETE", "/api/v1/nodes/0000", "", 404, "no node has the id 0000"},
      {Full, "DELETE", "/api/v1/keys/0000", "", 404, "no join key has the id 0000"},
      {Full, "GET", "/api/v1/nothing", "", 404, "no such route"},
      {Full, "PUT", "/api/v1/nodes", "{}", 404, "no such route"},
      {Full, "GET", "/api/v1/policy", "", 200, "version"},
      {Full, "PUT", "/api/v1/policy", "{\"document\": \"{\\\"rules\\\": 3}\"}", 400,
       "policy line 1"},
      {Full, "PUT", "/api/v1/policy", "{}", 400, "document"},
      {Full, "POST", "/api/v1/policy/check", "{\"from\": \"a\", \"to\": \"b\", \"port\": 22}", 404,
       "no node has the id or name a"},
      {Full, "POST", "/api/v1/policy/check", "{\"from\": \"a\", \"to\": \"b\", \"port\": 0}", 400,
       "port"},
      {Full, "GET", "/api/v1/issuers", "", 200, "issuers"},
      {Full, "DELETE", "/api/v1/issuers/none", "", 404, "no issuer is named none"},
      {Full, "POST", "/api/v1/issuers", R"({"name": "ci", "url": "http://x", "audience": "a"})",
       400, "--url http://x: the keys are found over https; give an https:// URL or --jwks-file"},
      {Full, "POST", "/api/v1/issuers", R"({"url": "https://x", "audience": "a"})", 400,
       "issuer name : letters, digits"},
      {Full, "POST", "/api/v1/issuers", R"({"name": "ci", "url": "https://x"})", 400,
       "--audience AUD is required"},
      {Full, "POST", "/api/v1/issuers",
       R"({"name": "ci", "url": "http://x", "audience": "a", "jwks": {"keys": []}})", 400,
       "jwks: no key in it is an RSA or P-256 signing key"},
      {Full, "POST", "/api/v1/issuers",
       R"({"name": "ci", "url": "https://x", "audience": "a", "claims": {"": "x"}})", 400,
       "--claim =x: not KEY=PATTERN"},
      {Full, "POST", "/api/v1/issuers",
       R"({"name": "ci", "url": "https://x", "audience": "a", "tags": ["ci", "ci"]})", 400,
       "--tag: a tag comes twice"},
      {Full, "POST", "/api/v1/issuers", R"({"name": "ci", "ephemeral": "yes"})", 400,
       "ephemeral is true or false"},
      {Full, "POST", "/api/v1/issuers", R"({"name": "ci", "url": "https://x", "audience": "a"})",
       201, "added"},
      {Full, "POST", "/api/v1/issuers", R"({"name": "ci", "url": "https://x", "audience": "a"})",
       409, "an issuer is named ci already"},
      {ReadOnly, "POST", "/api/v1/issuers", "{}", 403, "read-only"},
      {Full, "POST", "/api/v1/nodes/0000/tags", "{\"add\": [\"Web\"]}", 400, "add:"},
      {Full, "POST", "/api/v1/nodes/0000/tags", "{\"add\": [\"web\"]}", 404, "no node has the id"},
      {Full, "POST", "/api/v1/keys", "{\"tags\": [\"ci\", \"ci\"]}", 400, "a tag comes twice"},
      {ReadOnly, "POST", "/api/v1/policy/check", "{\"from\": \"a\", \"to\": \"b\", \"port\": 1}",
       404, "no node"},
      {ReadOnly, "PUT", "/api/v1/policy", "{\"document\": \"\"}", 403, "read-only"},
      {ReadOnly, "POST", "/api/v1/nodes/0000/tags", "{}", 403, "read-only"},
      {ReadOnly, "DELETE", "/api/v1/issuers/x", "", 403, "read-only"},
      {ReadOnly, "POST", "/api/v1/keys", "{}", 403, "read-only"},
      {ReadOnly, "DELETE", "/api/v1/nodes/0000", "", 403, "read-only"},
      {ReadOnly, "POST", "/api/v1/pending/0000/approve", "", 403, "read-only"},
      {Nobody, "GET", "/api/v1/nodes", "", 401, "sign in"},
      {Wrong, "GET", "/api/v1/nodes", "", 401, "unknown admin token"},
      {Wrong, "POST", "/api/v1/keys", "{}", 401, "unknown admin token"},
  };
  for (const Case& c : cases) {
    // Names the request in each failure below, since all cases share the same checks.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    HttpCall call = request(c.method, c.path, "", c.body);
    call.token = c.who == Full       ? full
                 : c.who == ReadOnly ? readOnly
                 : c.who == Wrong    ? "vat-" + std::string(48, '0')
                                     : "";
    HttpReply r = http(port, call);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The checks below index into the answer, so a body that is no JSON object ends the test here.
    // Refusals have to be JSON objects too.
    ASSERT_TRUE(r.doc.is_object()) << r.body;
    // A success is checked by the presence of a field, a refusal by a piece of its error text.
    if (c.status < 300) {
      EXPECT_TRUE(r.doc.contains(c.answer)) << r.body;
    } else {
      EXPECT_NE(r.doc.value("error", "").find(c.answer), std::string::npos) << r.body;
    }
    // Checked for every case, so refusals must carry the policy as well.
    EXPECT_NE(r.headers["content-security-policy"].find("default-src 'none'"), std::string::npos);
  }
  // The page and its script load without a token; signing in happens from there.
  HttpReply page = http(port, request("GET", "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<script src=\"/console.js\""), std::string::npos);
  // The page loads its script from a file, so its policy can do without inline code.
  EXPECT_EQ(page.headers["content-security-policy"].find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(http(port, request("GET", "/console.js")).status, 200);
  EXPECT_EQ(http(port, request("GET", "/elsewhere")).status, 404);
}

// The bound counts per source address. The test sends from two loopback addresses to show that one
// being cut off leaves the other alone.
TEST_F(AdminApi, WrongTokensFromOneSourceAreCutOffAndOthersStillGetIn) {
  HttpCall right = request("GET", "/api/v1/nodes", full);
  right.source = "127.0.0.9";
  HttpCall wrong = right;
  wrong.token = "vat-nothing";
  // 0 means not cut off yet, which ends in a failure at the first check after the loop if 30 tries
  // bring no 429.
  int refusedAfter = 0;
  for (int i = 1; i <= 30 && refusedAfter == 0; ++i) {
    HttpReply r = http(port, wrong);
    if (r.status == 429)
      refusedAfter = i;
    else
      EXPECT_EQ(r.status, 401);
  }
  // A few typing mistakes must pass and guessing must not go on for long: the first 429 has to
  // come at the 4th to the 12th try. A server that answers ten tries with 401 gives 11 here.
  EXPECT_GT(refusedAfter, 3);
  EXPECT_LE(refusedAfter, 12);
  // The right token is refused too once its source is cut off, and the answer says when to come
  // back.
  HttpReply cut = http(port, right);
  EXPECT_EQ(cut.status, 429) << cut.body;
  EXPECT_FALSE(cut.headers["retry-after"].empty());
  // Signing in to the console falls under the same bound, so it is no way around it.
  HttpCall signIn = request("POST", "/api/v1/session", "", json{{"token", full}}.dump());
  signIn.source = "127.0.0.9";
  EXPECT_EQ(http(port, signIn).status, 429);
  HttpCall elsewhere = right;
  elsewhere.source = "127.0.0.10";
  EXPECT_EQ(http(port, elsewhere).status, 200);
}

// Follows one console session from sign-in to sign-out. The cookie alone is enough to read; a
// change also needs the token that the sign-in answer carried in its body.
TEST_F(AdminApi, AConsoleSessionTakesChangesOnlyWithItsCsrfToken) {
  HttpReply bad = http(port, request("POST", "/api/v1/session", "", "{\"token\": \"vat-x\"}"));
  EXPECT_EQ(bad.status, 401);
  HttpReply in = http(port, request("POST", "/api/v1/session", "", json{{"token", full}}.dump()));
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.doc["name"], "ops");
  const std::string setCookie = in.headers["set-cookie"];
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos) << setCookie;
  // Over plain HTTP a Secure cookie would not be sent back by a browser; the TLS test below
  // expects the attribute.
  EXPECT_EQ(setCookie.find("Secure"), std::string::npos) << "no TLS on loopback: " << setCookie;
  // Keeps the name and value and drops the attributes: "a=b; HttpOnly" becomes "a=b", which is
  // what a Cookie header takes.
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  const std::string csrf = in.doc["csrf"];
  // The wrong token tried below has the same 64 characters, so it is refused for its value and not
  // its length.
  ASSERT_EQ(csrf.size(), 64u);

  // Sends no bearer token, so the cookie is the only proof of who is calling.
  auto withCookie = [&](const std::string& method, const std::string& path,
                        const std::string& csrfHeader) {
    HttpCall call = request(method, path);
    call.headers["Cookie"] = cookie;
    // An empty argument leaves the header out, which tests a missing token apart from a wrong one.
    if (!csrfHeader.empty()) call.headers["X-CSRF-Token"] = csrfHeader;
    // An empty object is a complete request for a key, all fields being optional.
    if (method == "POST") call.body = "{}";
    return http(port, call);
  };
  EXPECT_EQ(withCookie("GET", "/api/v1/nodes", "").status, 200);
  HttpReply noCsrf = withCookie("POST", "/api/v1/keys", "");
  EXPECT_EQ(noCsrf.status, 403);
  EXPECT_EQ(noCsrf.doc["error"], "missing or wrong CSRF token");
  EXPECT_EQ(withCookie("POST", "/api/v1/keys", std::string(64, 'a')).status, 403);
  EXPECT_EQ(withCookie("POST", "/api/v1/keys", csrf).status, 201);
  // Signing out is a change as well and takes the CSRF token. Afterwards the same cookie must get
  // 401, so the session ends on the server and not just in the browser.
  EXPECT_EQ(withCookie("DELETE", "/api/v1/session", csrf).status, 200);
  EXPECT_EQ(withCookie("GET", "/api/v1/nodes", "").status, 401);

  // A session inherits the rights of the token that opened it, and the answer tells the console
  // so.
  HttpReply viewer =
      http(port, request("POST", "/api/v1/session", "", json{{"token", readOnly}}.dump()));
  ASSERT_EQ(viewer.status, 200);
  EXPECT_EQ(viewer.doc["readOnly"], true);
}

// What curl printed (head and body), trusting only `cert`.
std::string curlOver(const std::string& cert, const std::string& args) {
  // The command goes through the shell, so callers quote their own arguments. -i puts the status
  // line and headers in front of the body, and the proxy is switched off to reach loopback
  // directly.
  const std::string cmd = "curl -sS -i --noproxy '*' --max-time 20 --cacert " + cert + " " + args;
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // The empty text then fails the caller's check of the status line.
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // curl exits with an error when the certificate does not verify, but not for an HTTP error
  // status, so callers still check the status line. pclose also waits for the process to end.
  EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
  return out;
}

// The admin listener with TLS (--tls-cert asks for it on loopback too, as it
// is off loopback): it serves the server's certificate, and the session
// cookie is Secure.
TEST(AdminTls, AnswersOverTlsWithTheServersCertificateAndASecureCookie) {
  TestServer server;
  // The certificate goes beside the state folder and not into it, before the server starts.
  const std::string dir = std::filesystem::path(server.stateDir()).parent_path();
  const std::string cert = dir + "/admin-cert.pem", key = dir + "/admin-key.pem";
  // Self-signed, so the same file can serve as curl's only authority. The address is given as a
  // subjectAltName because curl checks the host of the URL, an IP address, against it. -nodes
  // leaves the key without a passphrase.
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(
      server.start({"--tls-cert", cert, "--tls-key", key, "--admin", "127.0.0.1:0"}));
  // The scheme is passed because this listener is expected to announce https.
  const int port = adminPort(server, "https");
  ASSERT_NE(port, 0);
  const std::string token = addToken(server, "ops");
  const std::string at = "https://127.0.0.1:" + std::to_string(port);

  // The JSON stands in single quotes for the shell; a token of the checked shape contains none.
  const std::string signIn =
      curlOver(cert, "-X POST -H 'Content-Type: application/json' -d '" +
                         json{{"token", token}}.dump() + "' " + at + "/api/v1/session");
  EXPECT_TRUE(signIn.starts_with("HTTP/1.1 200")) << signIn;
  std::smatch cookie;
  // Header names may come in either case, and the value ends before the carriage return. The match
  // points into signIn, which therefore has to stay alive.
  ASSERT_TRUE(std::regex_search(signIn, cookie, std::regex("[Ss]et-[Cc]ookie: ([^\r]*)")))
      << signIn;
  // Looked for with its separator, so the word inside the cookie's value would not count.
  EXPECT_NE(cookie[1].str().find("; Secure"), std::string::npos) << cookie[1];
  EXPECT_NE(cookie[1].str().find("HttpOnly"), std::string::npos) << cookie[1];

  const std::string nodes =
      curlOver(cert, "-H 'Authorization: Bearer " + token + "' " + at + "/api/v1/nodes");
  EXPECT_TRUE(nodes.starts_with("HTTP/1.1 200")) << nodes;
  // No node has joined this server, so the list is there but empty.
  EXPECT_NE(nodes.find("{\"nodes\":[]}"), std::string::npos) << nodes;
}

// Runs each test once per kind of store, to show that the API behaves alike on both.
class AdminChanges : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::Postgres) {
      // Only PostgreSQL needs a database made first; on SQLite the server keeps the store it has
      // by default.
      fresh = makeFreshStore(StoreKind::Postgres);
      ASSERT_TRUE(fresh);
      server.storeArgs = {"--store", fresh->location().url};
    }
    ASSERT_NO_FATAL_FAILURE(server.start(
        {"--admin", "127.0.0.1:0", "--endpoint-interval", "0s", "--node-key-expiry", "24h"}));
    port = adminPort(server);
    token = addToken(server, "ops");
  }

  // Signs every request with the full token "ops", the name the audit log must show later.
  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return http(port, request(method, path, token, body));
  }

  // The API's entry of the node with this id, once `holds` is true of it.
  json nodeUntil(const std::string& id, const std::function<bool(const json&)>& holds) {
    // Changes reach the list with some delay, so it is polled every 20 ms for up to 20 s.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Kept outside the loop so the failure message can show the last state seen.
    json last;
    while (std::chrono::steady_clock::now() < deadline) {
      HttpReply got = call("GET", "/api/v1/nodes");
      for (const json& n : got.doc["nodes"]) {
        if (n["id"] == id) last = n;
      }
      if (!last.is_null() && holds(last)) return last;
      std::this_thread::sleep_for(20ms);
    }
    // Marks the test as failed without leaving it; the caller gets the last entry, or null if the
    // node was never listed.
    ADD_FAILURE() << "node " << id << " never got there: " << last.dump();
    return last;
  }

  // Declared before the server and so destroyed after it: the database outlives the process that
  // uses it.
  std::unique_ptr<FreshStore> fresh;
  TestServer server;
  int port = 0;
  std::string token;
};

INSTANTIATE_TEST_SUITE_P(, AdminChanges, bothStores(), storeKindName);

// One long story, from a waiting node to a revoked token. The steps build on each other, and most
// changes are looked up again in the log at the end, so a new step may need its line in the
// expected list.
TEST_P(AdminChanges, ReachTheNodesShowInTheListsAndAreLoggedWithTheirAuthor) {
  // Opened before the first node signs in, so that its pending event is not missed.
  EventStream events(port, token);
  ASSERT_EQ(events.status(), 200);

  TestNode waiting(server.port());
  // A sign-in without a join key has to wait for approval.
  ASSERT_EQ(waiting.login("runner-1", "")["type"], "pending");
  json pending = call("GET", "/api/v1/pending").doc["pending"];
  ASSERT_EQ(pending.size(), 1u) << pending.dump();
  EXPECT_EQ(pending[0]["name"], "runner-1");
  EXPECT_TRUE(pending[0]["since"].is_string());
  const std::string id = pending[0]["id"];
  // The stream may carry other events first; until passes over them and gives null when none
  // matches.
  EXPECT_FALSE(events
                   .until([&](auto& type, auto& d) {
                     return type == "node" && d["id"] == id && d.value("change", "") == "pending";
                   })
                   .is_null());

  HttpReply approved = call("POST", "/api/v1/pending/" + id + "/approve");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.doc["name"], "runner-1");
  // The node keeps its connection while it waits, and the approval sends the welcome over it
  // without a second sign-in.
  auto welcome = waiting.conn->recvType("welcome");
  ASSERT_TRUE(welcome) << "the approval never reached the node";
  EXPECT_EQ((*welcome)["self"]["addrs"][0], approved.doc["ips"][0]);
  EXPECT_FALSE(events
                   .until([&](auto& type, auto& d) {
                     return type == "node" && d["id"] == id && d.value("online", false);
                   })
                   .is_null());
  json servers = call("GET", "/api/v1/servers").doc["servers"];
  ASSERT_EQ(servers.size(), 1u);
  // The list may lag behind the event just seen, so it is polled as well.
  json listed = nodeUntil(id, [](const json& n) { return n["online"] == true; });
  EXPECT_EQ(listed["server"], servers[0]["id"]);
  EXPECT_EQ(listed["tags"], json::array());
  CommandResult nodes = server.command("nodes", {"--json"});
  ASSERT_EQ(nodes.status, 0) << nodes.err;
  // Parsing without exceptions turns bad output into a value that is no array, so the next check
  // fails and prints the text.
  json printedNodes = json::parse(nodes.out, nullptr, false);
  ASSERT_TRUE(printedNodes.is_array() && printedNodes.size() == 1) << nodes.out;
  // Filled in because the server was started with a node key expiry of 24h; API and command must
  // give the same time.
  EXPECT_TRUE(printedNodes[0]["key_expires"].is_string()) << nodes.out;
  EXPECT_EQ(listed["keyExpiry"], printedNodes[0]["key_expires"]);

  HttpReply tagged = call("POST", "/api/v1/nodes/" + id + "/tags", R"({"add": ["runner", "ci"]})");
  ASSERT_EQ(tagged.status, 200) << tagged.body;
  // Tags come back sorted: runner and ci were sent, ci and runner are stored.
  EXPECT_EQ(tagged.doc["tags"], json({"ci", "runner"}));
  EXPECT_EQ(nodeUntil(id, [](const json& n) { return !n["tags"].empty(); })["tags"],
            json({"ci", "runner"}));
  // The node carries both tags, so it can be checked against itself: port 22 matches rule 1 and
  // port 23 matches nothing.
  const std::string policy = R"({"rules": [{"from": ["tag:ci"], "to": ["tag:runner:22"]}]})";
  HttpReply set = call("PUT", "/api/v1/policy", json{{"document", policy}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.doc["rules"], 1);
  // The document is kept as the text that was sent, not rebuilt from its rules.
  EXPECT_EQ(call("GET", "/api/v1/policy").doc["document"], policy);
  HttpReply allowed = call("POST", "/api/v1/policy/check",
                           json{{"from", "runner-1"}, {"to", "runner-1"}, {"port", 22}}.dump());
  EXPECT_EQ(allowed.doc["answer"], "allowed by rule 1") << allowed.body;
  // Here "to" is the id and above it was the name; both must find the node.
  HttpReply refused = call("POST", "/api/v1/policy/check",
                           json{{"from", "runner-1"}, {"to", id}, {"port", 23}}.dump());
  EXPECT_EQ(refused.doc["allowed"], false) << refused.body;

  HttpReply made = call("POST", "/api/v1/keys", R"({"reusable": true, "expires": "1h"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string keyId = made.doc["id"];
  TestNode joiner(server.port());
  json joined = joiner.login("runner-2", made.doc["key"]);
  ASSERT_EQ(joined["type"], "welcome") << joined.dump();
  json keys = call("GET", "/api/v1/keys").doc["keys"];
  ASSERT_EQ(keys.size(), 1u);
  // The key itself appears in the answer that made it and not in the list.
  EXPECT_FALSE(keys[0].contains("key"));
  EXPECT_EQ(keys[0]["uses"], 1);
  // A revoked key stays in the list with its state, so revoking it again is a conflict (409) and
  // not an unknown id.
  ASSERT_EQ(call("DELETE", "/api/v1/keys/" + keyId).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/keys").doc["keys"][0]["state"], "revoked");
  EXPECT_EQ(call("DELETE", "/api/v1/keys/" + keyId).status, 409);

  HttpReply removed = call("DELETE", "/api/v1/nodes/" + std::string(joined["self"]["id"]));
  ASSERT_EQ(removed.status, 200) << removed.body;
  // Removal must also end the connection the node has open.
  EXPECT_TRUE(joiner.conn->endsWithin()) << "the removed node kept its connection";

  TestNode denied(server.port());
  ASSERT_EQ(denied.login("intruder", "")["type"], "pending");
  // The first node has been approved, so the denied one is the only entry left.
  const std::string deniedId = call("GET", "/api/v1/pending").doc["pending"][0]["id"];
  ASSERT_EQ(call("POST", "/api/v1/pending/" + deniedId + "/deny").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/pending").doc["pending"].size(), 0u);

  HttpReply issuer = call("POST", "/api/v1/issuers",
                          R"({"name": "gh", "url": "https://issuer.example", "audience": "vesk",
                              "claims": {"repository": "org/*"}, "tags": ["ci"]})");
  ASSERT_EQ(issuer.status, 201) << issuer.body;
  CommandResult issuers = server.command("issuer", {"list", "--json"});
  ASSERT_EQ(issuers.status, 0) << issuers.err;
  // Command and API must print the same JSON for issuers, field for field.
  EXPECT_EQ(json::parse(issuers.out, nullptr, false),
            call("GET", "/api/v1/issuers").doc["issuers"]);
  EXPECT_NE(issuers.out.find("\"org/*\""), std::string::npos) << issuers.out;
  ASSERT_EQ(call("DELETE", "/api/v1/issuers/gh").status, 200);

  // A short command's change, beside the API's.
  ASSERT_EQ(server.command("authkey").status, 0);

  // Beginnings of log lines; an entry stops short where the rest varies, such as the time a key
  // expires.
  const std::vector<std::string> expected = {
      "approved node runner-1 (" + id + ")",
      "tags of node runner-1 (" + id + ") now ci,runner",
      "set access policy version 1 (1 rule)",
      "made join key " + keyId + " (reusable, expires ",
      "revoked join key " + keyId,
      "removed node runner-2 (",
      "denied pending node intruder (" + deniedId + ")",
      "added issuer gh (https://issuer.example)",
      "removed issuer gh",
  };
  json log = call("GET", "/api/v1/log").doc["log"];
  CommandResult printed = server.command("log", {"--since", "1h"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  for (const std::string& what : expected) {
    // Searches the whole log, so the order of the entries is not tested here.
    auto entry = std::find_if(log.begin(), log.end(), [&](const json& e) {
      return std::string(e["what"]).starts_with(what);
    });
    // The entry is dereferenced next, so a missing one must end the test.
    ASSERT_NE(entry, log.end()) << what << " is not in " << log.dump();
    EXPECT_EQ((*entry)["who"], "ops");
    EXPECT_EQ((*entry)["from"], "127.0.0.1");
    // The text goes into a pattern, so its special characters are escaped: "(1 rule)" becomes "\(1
    // rule\)". The pattern starts at the Z that ends the time, followed by author and source.
    EXPECT_TRUE(std::regex_search(
        printed.out, std::regex("Z +ops +127\\.0\\.0\\.1 +" +
                                std::regex_replace(what, std::regex(R"([().+])"), R"(\$&)"))))
        << what << " is not printed in\n"
        << printed.out;
  }
  // The newest entry is last, and it is the key made by the command just before the log was read.
  // The expected author means the test has to run as root.
  EXPECT_EQ(log.back()["who"], "local command (user root)") << log.back().dump();
  EXPECT_TRUE(std::string(log.back()["what"]).starts_with("made join key"));
  EXPECT_EQ(log.back()["from"], "local");

  // Comes last because every call uses this token: once revoked, its next request must get 401.
  ASSERT_EQ(server.command("admin-token", {"revoke", "ops"}).status, 0);
  EXPECT_EQ(call("GET", "/api/v1/nodes").status, 401);
}

// A node is connected to the first server, and the second, which shares only the store, must list
// it as online and name the server that holds it.
TEST_P(AdminChanges, EveryServerOfTheStoreShowsTheWholeNetwork) {
  TestServer second;
  // On PostgreSQL the arguments carry the database URL; on SQLite the state folder has to be
  // shared as well.
  second.storeArgs = server.storeArgs;
  if (GetParam() == StoreKind::Sqlite) second.shareStateWith(server);
  ASSERT_NO_FATAL_FAILURE(second.start({"--admin", "127.0.0.1:0"}));
  const int secondPort = adminPort(second);
  TestNode node(server.port());
  ASSERT_EQ(node.login("runner-1", server.authkey())["type"], "welcome");
  const std::string nodeId = call("GET", "/api/v1/nodes").doc["nodes"][0]["id"];

  // The second server's console, asked about a node of the first.
  auto secondCall = [&](const std::string& path) {
    // Uses the token made on the first server, since tokens belong to the store.
    return http(secondPort, request("GET", path, token));
  };
  // One limit of 20 s covers both waiting loops below.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  json servers;
  while (std::chrono::steady_clock::now() < deadline) {
    servers = secondCall("/api/v1/servers").doc["servers"];
    if (servers.size() == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(servers.size(), 2u) << servers.dump();
  std::string first;
  for (const json& s : servers) {
    // The second server was asked, so the entry that is not "self" is the first one.
    if (s["self"] == false) first = s["id"];
  }
  json listed;
  while (std::chrono::steady_clock::now() < deadline) {
    json nodes = secondCall("/api/v1/nodes").doc["nodes"];
    // The node may be listed before it shows as online, so both are waited for.
    if (nodes.size() == 1 && nodes[0]["online"] == true) {
      listed = nodes[0];
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(listed.value("id", ""), nodeId) << listed.dump();
  EXPECT_EQ(listed.value("server", ""), first) << listed.dump();
}

}  // namespace
}  // namespace controltest
