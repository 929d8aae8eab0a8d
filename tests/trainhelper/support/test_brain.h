// A test brain and a hermetic world for running the helper against it.
//
// TestBrain starts tests/trainhelper/brain_server/brain.js on node: HTTPS on
// 127.0.0.1 with a test CA made once per test process (openssl CLI), HTTP/2
// with HTTP/1.1 for clients that don't offer it. It records every request and
// answers as the test says; replies can be signed with the test answer key
// (tests/trainhelper/testdata/answer-key.pem, the private half of the key
// that vesk-train-helper-testkey carries) by an independent JavaScript
// implementation of the signed text and its RFC 8785 canonical form.
//
// Typical use:
//
//   TestBrain brain;
//   brain.reply({{"json", {{"answer", {{"do", "take"}}}}}, {"sign", json::object()}});
//   HelperWorld world(brain);                   // home with runner.json, token "test-token"
//   auto r = world.run({"ask", "pick", "8"}, "queue text\n");
//   EXPECT_EQ(r.code, 0);
//   auto seen = brain.requests();               // one per post, in order
//   EXPECT_EQ(seen.at(0).httpVersion, "2.0");
//   EXPECT_EQ(seen.at(0).path, "/api/veskpod/train/round");
//   auto sent = nlohmann::json::parse(seen.at(0).body);
//
// A reply is a JSON object (see brain.js for the whole list): "status" (200),
// "json" (the reply value), "text"/"hex" (raw body bytes), "prefixHex"
// (bytes in front, e.g. "efbbbf"), "delayMs", "bodyDelayMs", "hang" (never
// answer), "headers", and "sign": {} to sign "json" for the request's own
// nonce and purpose; inside "sign": "purpose", "nonce", "at", "v", "extra",
// "sigForm" ("std", "nopad", "url", "urlnopad", "lines", "spaces", "short",
// "long"), "key" ("other": a key the helper doesn't know), "send" (a value
// sent instead of "json", carrying the signature made over "json") and
// "after" (members set on the sent object after signing).
//
// replies({a, b}) answers the first request with a, every later one with b.
//
// Besides the helper itself, world.run() can start VESK_ASK_DRIVER_BIN
// (tests/trainhelper/driver/ask_driver.cpp): `STEP PATH [STATE_JSON]` makes
// one ask() with the test key and prints the answer's JSON, exit 0, or exits
// 2 for no answer.
// Not thread-safe; one TestBrain per test.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace trainhelper::testing {

using nlohmann::json;

// The files of the test CA and server certificate, made on first use and
// removed when the test process ends.
struct TestCerts {
  std::string ca;          // CA certificate (PEM): trust this one
  std::string serverCert;  // server certificate for 127.0.0.1 and localhost
  std::string serverKey;
};
const TestCerts& testCerts();

class TestBrain {
 public:
  // Starts the server and waits until it listens; throws when it can't.
  // http1Only: the server offers HTTP/1.1 alone (no HTTP/2).
  explicit TestBrain(bool http1Only = false);
  // Stops the server.
  ~TestBrain();
  TestBrain(const TestBrain&) = delete;
  TestBrain& operator=(const TestBrain&) = delete;

  // "https://127.0.0.1:PORT", no trailing slash.
  std::string base() const;
  // The base of a listener that accepts connections and never answers.
  std::string silentBase() const;
  // The base of a loopback port that refuses connections.
  static std::string refusedBase();
  const std::string& caFile() const { return testCerts().ca; }

  // Sets how the coming requests are answered (see above).
  void replies(const std::vector<json>& list) const;
  void reply(const json& one) const { replies({one}); }

  struct Request {
    std::string httpVersion;  // "2.0" or "1.1"
    std::string method;
    std::string path;
    json headers;      // as node gives them: lower-case names; ":path" etc. on HTTP/2
    std::string body;  // the bytes as received
  };
  // Every request received so far, in order.
  std::vector<Request> requests() const;

 private:
  TempDir dir_;
  int pid_ = -1;
  int stdinFd_ = -1;  // node ends when this closes, even if the test crashes
  int port_ = 0;
  int silentPort_ = 0;
};

// Folders and environment for one or more helper runs, nothing inherited
// from the test's own environment:
//   HOME=dir/home  (with home/.config/veskpod/runner.json = config)
//   VESK_HELPER_HERE=dir/here  (the answer mark lands in here/.answers-signed)
//   VESKHALL_SERVER=brain.base(), SSL_CERT_FILE=brain.caFile()
// Change `env` freely before a run (erase a variable to unset it).
class HelperWorld {
 public:
  explicit HelperWorld(const TestBrain& brain, const json& config = {{"token", "test-token"}});

  TempDir dir;
  std::string home;
  std::string here;
  std::map<std::string, std::string> env;

  // Writes home/.config/veskpod/runner.json.
  void writeConfig(const json& config) const;
  // Runs the helper built with the test key (or another program) in dir.
  ProcessResult run(const std::vector<std::string>& args, std::string_view input = {},
                    const std::string& program = VESK_HELPER_TESTKEY_BIN) const;
};

// The brain's reply {"answer": answer}, signed for the request it answers.
inline json signedAnswer(const json& answer) {
  return {{"json", {{"answer", answer}}}, {"sign", json::object()}};
}

// Signs reply (a JSON object) with the test key for purpose and nonce, as the
// brain does (brain_server/sign.js); options as in "sign" above. Gives the
// signed reply's JSON text.
std::string signReply(const json& reply, std::string_view purpose, std::string_view nonce,
                      const json& options = json::object());

// The answer-verification key of vesk-train-helper-testkey: its PEM text and
// its identifier (computed by node from the DER form, independently of the
// helper).
const std::string& testKeyPEM();
const std::string& testKeyID();

// The folders of the source tree that tests use.
std::string brainServerDir();
std::string testDataDir();

}  // namespace trainhelper::testing
