// The control protocol over TLS, with the server's certificate checked by the
// client as a node checks it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "meshproto/bytes.h"
#include "meshproto/relay_frames.h"
#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

// A blocking TLS client that reads and writes lines.
class TlsLines {
 public:
  TlsLines(int port, const std::string& caFile) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "localhost");
    handshake_ = SSL_connect(ssl_) == 1;
  }
  ~TlsLines() {
    SSL_free(ssl_);
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool handshakeDone() const { return handshake_; }
  void sendRaw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      std::size_t put = 0;
      if (SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &put) != 1) return;
      done += put;
    }
  }
  void send(const json& j) { sendRaw(j.dump() + "\n"); }
  json recv() {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        json j = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        return j;
      }
      if (!fill()) return json();
    }
  }
  // Up to n bytes (fewer at the end of the stream).
  std::string recvBytes(std::size_t n) {
    while (buf_.size() < n && fill()) {
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }

 private:
  bool fill() {
    char tmp[65536];
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, tmp, sizeof tmp, &got) != 1) return false;
    buf_.append(tmp, got);
    return true;
  }
  SSL_CTX* ctx_;
  SSL* ssl_;
  int fd_;
  bool handshake_ = false;
  std::string buf_;
};

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = std::filesystem::path(server.stateDir()).parent_path();
    cert = dir + "/cert.pem";
    std::string key = dir + "/key.pem";
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
        key + " -out " + cert + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    server.start({"--tls-cert", cert, "--tls-key", key});
  }
  // Logs a node in over TLS and gives the server's answer.
  json login(TlsLines& conn, const TestKey& node, const std::string& name) {
    conn.send({{"type", "hello"},
               {"version", 1},
               {"nodeKey", node.publicHex()},
               {"name", name},
               {"authKey", server.authkey()}});
    json challenge = conn.recv();
    if (challenge["type"] != "challenge") return challenge;
    std::string nonce = challenge["nonce"];
    conn.send({{"type", "auth"},
               {"sig", node.signHex("vesk-mesh login\n" + nonce + "\n" + node.publicHex())}});
    return conn.recv();
  }
  TestServer server;
  std::string cert;
};

TEST_F(Tls, NodeLogsInOverTls) {
  EXPECT_NE(server.log().find("(https, TLS)"), std::string::npos);
  TestKey node;
  TlsLines conn(server.port(), cert);
  ASSERT_TRUE(conn.handshakeDone());
  json w = login(conn, node, "secure");
  EXPECT_EQ(w["type"], "welcome");
  EXPECT_EQ(w["self"]["name"], "secure");
  EXPECT_EQ(conn.recv()["type"], "peers");
  EXPECT_EQ(server.stop(), 0);
}

// The datagram relay over TLS: sign-in lines, then frames inside the
// records, the sender's key in front at the other end.
TEST_F(Tls, DatagramRelaySignsInAndCarriesFramesOverTls) {
  TestKey a, b;
  TlsLines ca(server.port(), cert), cb(server.port(), cert);
  ASSERT_EQ(login(ca, a, "a")["type"], "welcome");
  ASSERT_EQ(login(cb, b, "b")["type"], "welcome");
  auto signIn = [&](TlsLines& relay, const TestKey& key) {
    relay.send({{"type", "relay-hello"}, {"version", 2}, {"nodeKey", key.publicHex()}});
    json challenge = relay.recv();
    std::string nonce = challenge.value("nonce", "");
    relay.send({{"type", "relay-auth"},
                {"sig", key.signHex(meshproto::relaySignInText(nonce, key.publicHex()))}});
    return relay.recv();
  };
  TlsLines ra(server.port(), cert), rb(server.port(), cert);
  ASSERT_EQ(signIn(ra, a), json({{"type", "relay-ok"}}));
  ASSERT_EQ(signIn(rb, b), json({{"type", "relay-ok"}}));
  std::string datagram(1200, 'd');
  std::string framed;
  ASSERT_TRUE(meshproto::appendRelayFrame(
      framed, *meshproto::keyFromHex(b.publicHex()),
      std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size())));
  ra.sendRaw(framed + framed);
  std::string want = framed;
  want.replace(0, 32, *meshproto::hexDecode(a.publicHex(), 32));
  EXPECT_TRUE(rb.recvBytes(2 * want.size()) == want + want);
}

TEST(Plain, ServerSaysSoInItsLog) {
  TestServer server;
  server.start();
  EXPECT_NE(server.log().find("(http: plain TCP without TLS)"), std::string::npos);
  // Nothing to pin: the join keys carry no fingerprint.
  EXPECT_TRUE(std::regex_match(server.authkey(), std::regex("vmk-[0-9a-f]{40}")));
}

std::string runText(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  return out;
}

TEST(SelfSigned, CertificateIsMadeOnceKeptAndCarriedByJoinKeys) {
  TestServer server;
  server.start({"--tls", "self-signed"});
  const std::string cert = server.stateDir() + "/tls-cert.pem";
  // openssl's own reading of the certificate: "sha256 Fingerprint=AB:CD:...".
  std::string shown = runText("openssl x509 -noout -fingerprint -sha256 -in " + cert);
  std::string fp;
  for (char c : shown.substr(shown.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) fp += static_cast<char>(std::tolower(c));
  }
  ASSERT_EQ(fp.size(), 64u) << shown;
  EXPECT_NE(server.log().find("(https, TLS)"), std::string::npos);
  EXPECT_NE(server.log().find("SHA-256 fingerprint " + fp), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("a node that joins without a join key (to wait for approval) pins "
                              "it with VESK_MESH_CONTROL_PIN=" +
                              fp + " in its environment\n"),
            std::string::npos)
      << server.log();
  EXPECT_TRUE(std::regex_match(server.authkey(), std::regex("vmk-[0-9a-f]{40}-" + fp)));
  struct stat st {};
  ASSERT_EQ(::stat((server.stateDir() + "/tls-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A restart keeps the pair, so the nodes' pins stay good.
  EXPECT_EQ(server.stop(), 0);
  server.start({"--tls", "self-signed"});
  EXPECT_TRUE(server.authkey().ends_with("-" + fp));
  EXPECT_EQ(server.stop(), 0);
  CommandResult both = runControl({"serve", "--listen", "127.0.0.1:0", "--state", server.stateDir(),
                                   "--tls", "self-signed", "--tls-cert", cert, "--tls-key", cert});
  EXPECT_EQ(both.status, 2);
  EXPECT_TRUE(
      both.err.starts_with("vesk-mesh-control: --tls self-signed does not go with --tls-cert\n"))
      << both.err;
}

}  // namespace
}  // namespace controltest
