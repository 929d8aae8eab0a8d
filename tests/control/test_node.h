// A node as the tests play it: an Ed25519 key made and used with OpenSSL, and
// a plain TCP connection to the control server that speaks the line protocol.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace controltest {

using json = nlohmann::json;
using namespace std::chrono_literals;

class TestKey {
 public:
  TestKey();  // a fresh key pair
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  [[nodiscard]] std::string publicHex() const;
  [[nodiscard]] std::string signHex(const std::string& message) const;

 private:
  EVP_PKEY* key_;
};

std::string toHex(const std::string& bytes);

class LineConn {
 public:
  // Connects to 127.0.0.1:port from the loopback address `source`.
  explicit LineConn(int port, const char* source = "127.0.0.1");
  // Takes over a connected socket (one a TestListener accepted).
  struct Adopt {};
  LineConn(Adopt, int fd) : fd_(fd) {}
  ~LineConn();
  LineConn(const LineConn&) = delete;
  LineConn& operator=(const LineConn&) = delete;

  void sendRaw(const std::string& bytes);
  void send(const json& message) { sendRaw(message.dump() + "\n"); }
  // The next line (without "\n"); nothing at the end of the stream or when
  // nothing came within `wait`.
  std::optional<std::string> recvLine(std::chrono::milliseconds wait = 10s);
  // Up to n bytes of the stream (fewer at its end).
  std::string recvBytes(std::size_t n, std::chrono::milliseconds wait = 10s);
  // The next message, answering the server's pings on the way.
  std::optional<json> recv(std::chrono::milliseconds wait = 10s);
  // The next message of this type (others skipped).
  std::optional<json> recvType(const std::string& type, std::chrono::milliseconds wait = 10s);
  // True when the server ends the stream within `wait` (messages skipped).
  bool endsWithin(std::chrono::milliseconds wait = 10s);
  void shutdownWrite();
  [[nodiscard]] int fd() const { return fd_; }
  // Stop answering pings (to play a dead node).
  bool answerPings = true;

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_;
  std::string buf_;
  bool ended_ = false;
};

// A TCP listener on 127.0.0.1 for the test to play a server on.
class TestListener {
 public:
  TestListener();  // any free port
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;
  [[nodiscard]] int port() const { return port_; }
  // The next connection; null when none came within `wait`.
  std::unique_ptr<LineConn> accept(std::chrono::milliseconds wait = 10s);

 private:
  int fd_;
  int port_ = 0;
};

struct TestNode {
  explicit TestNode(int port, const char* source = "127.0.0.1")
      : conn(std::make_unique<LineConn>(port, source)) {}
  // A new control connection (the old one closes).
  void reconnect(int port, const char* source = "127.0.0.1") {
    conn = std::make_unique<LineConn>(port, source);
  }
  // hello, then the signed answer to the challenge; gives the server's
  // answer (welcome, pending or error). The hello presents `presented`'s
  // public key (default: this node's own); the signature is always made
  // with this node's key.
  json login(const std::string& name, const std::string& authKey,
             const std::vector<std::string>& endpoints = {}, const TestKey* presented = nullptr);
  [[nodiscard]] std::string keyHex() const { return key.publicHex(); }
  bool deltas = false;  // the hello asks for peer-list deltas
  std::string idToken;  // sent in the hello when not empty
  TestKey key;
  std::unique_ptr<LineConn> conn;
};

// The node keys in a peers message, and the entry of one key.
std::vector<std::string> peerKeys(const json& peers);
std::optional<json> peerOf(const json& peers, const std::string& keyHex);

}  // namespace controltest
