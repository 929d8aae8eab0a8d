/*
 * Plays the node's side of the control protocol for tests: keys and signatures travel as lowercase
 * hex, messages as one JSON value per line. What a LineConn reads goes through fill() into buf_,
 * and recvLine, recvBytes and endsWithin work from that buffer, so bytes left over by one call are
 * there for the next. recv builds on recvLine and recvType on recv; both fix a deadline on entry,
 * so skipped messages do not lengthen the wait. login runs the hello, challenge and auth exchange
 * over the node's current connection.
 */
#include "test_node.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace controltest {

// The loop takes unsigned chars so that bytes from 0x80 up give valid indexes: 0xAF picks
// kDigits[10] and kDigits[15], "af".
std::string toHex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TestKey::TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
TestKey::~TestKey() {
  EVP_PKEY_free(key_);
}

std::string TestKey::publicHex() const {
  std::string raw(32, '\0');
  std::size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &len);
  return toHex(raw);
}

std::string TestKey::signHex(const std::string& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // Ed25519 does its own hashing, so the digest type stays null and the whole message goes through
  // one EVP_DigestSign call. The 64 signature bytes become 128 hex digits.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return toHex(sig);
}

LineConn::LineConn(int port, const char* source)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in from{};
  // The port stays 0, so the kernel picks the local port and only the source address is fixed.
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << "bind " << source;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << "connect";
}

LineConn::~LineConn() {
  ::close(fd_);
}

TestListener::TestListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << "bind";
  EXPECT_EQ(::listen(fd_, 8), 0) << "listen";
  // The bind left the port at 0 for the kernel to choose; getsockname is how port_ learns the
  // choice.
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
}

TestListener::~TestListener() {
  ::close(fd_);
}

std::unique_ptr<LineConn> TestListener::accept(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  // accept4 on this blocking socket has no time limit of its own, so poll applies `wait` first.
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return nullptr;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<LineConn>(LineConn::Adopt{}, fd);
}

void LineConn::sendRaw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error; SIGPIPE would end the whole test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server closed; the test sees it on reading
    done += static_cast<std::size_t>(n);
  }
}

void LineConn::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

// Adds at most one read to buf_. False means either that time ran out or that the stream ended or
// failed; ended_ tells the two apart and stays set.
bool LineConn::fill(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The cast cuts toward zero, so a deadline missed by 0.4 ms counts as 0 and still polls once: a
  // wait of 0 collects what has already arrived. A negative value must not reach poll, which would
  // then wait without limit.
  if (left.count() < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buf_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> LineConn::recvLine(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The buffer is searched before the socket is read, since one read can bring several lines:
    // "a\nb\n" gives "a" now and leaves "b\n" for the next call.
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::string LineConn::recvBytes(std::size_t n, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (buf_.size() < n && fill(deadline)) {
  }
  std::string out = buf_.substr(0, std::min(n, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

std::optional<json> LineConn::recv(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped to 0 so that a line already in the buffer is still delivered after the deadline has
    // passed.
    auto line = recvLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    json j = json::parse(*line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON from the server: " << *line;
    if (j.is_discarded()) return std::nullopt;
    // Pings are swallowed here whether or not they are answered, so callers never see one.
    if (j.value("type", "") == "ping") {
      if (answerPings) sendRaw("{\"type\":\"pong\"}\n");
      continue;
    }
    return j;
  }
}

std::optional<json> LineConn::recvType(const std::string& type, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto m = recv(std::max(left, std::chrono::milliseconds(0)));
    if (!m) return std::nullopt;
    if (m->value("type", "") == type) return m;
  }
}

// Buffered data is thrown away, so nothing can be read from it afterwards. A timeout gives false,
// and an end seen by an earlier call gives true at once.
bool LineConn::endsWithin(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (fill(deadline)) buf_.clear();
  return ended_;
}

json TestNode::login(const std::string& name, const std::string& authKey,
                     const std::vector<std::string>& endpoints, const TestKey* presented) {
  std::string pub = (presented != nullptr ? presented : &key)->publicHex();
  json hello{{"type", "hello"}, {"version", 1},       {"nodeKey", pub},        {"name", name},
             {"os", "linux"},   {"authKey", authKey}, {"endpoints", endpoints}};
  // An unset option is left out of the hello altogether, not sent as false or as an empty string.
  if (deltas) hello["deltas"] = true;
  if (!idToken.empty()) hello["idToken"] = idToken;
  conn->send(hello);
  auto challenge = conn->recv();
  if (!challenge) return json();
  // An answer other than a challenge ends the login early and goes to the caller as it is. A null
  // value means that no message came.
  if (challenge->value("type", "") != "challenge") return *challenge;
  std::string nonce = challenge->value("nonce", "");
  // The signed text is the fixed first line, the server's nonce and the hex key exactly as the
  // hello gave it, joined by newlines.
  conn->send({{"type", "auth"}, {"sig", key.signHex("vesk-mesh login\n" + nonce + "\n" + pub)}});
  auto answer = conn->recv();
  return answer ? *answer : json();
}

std::vector<std::string> peerKeys(const json& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers.at("peers")) out.push_back(p.at("nodeKey").get<std::string>());
  return out;
}

std::optional<json> peerOf(const json& peers, const std::string& keyHex) {
  // at() throws when the list or a nodeKey is missing, so a malformed message does not pass for an
  // absent peer.
  for (const auto& p : peers.at("peers")) {
    if (p.at("nodeKey") == keyHex) return p;
  }
  return std::nullopt;
}

}  // namespace controltest
