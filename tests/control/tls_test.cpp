// The control protocol over TLS, with the server's certificate checked by the
// client as a node checks it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

// A blocking TLS client that reads and writes lines.
class TlsLines {
 public:
  // Trusts only the certificates in caFile, as the system's default ones are not loaded. A failed
  // handshake is not a test failure here; it shows in handshakeDone(), which callers check before
  // they send.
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
    // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it.
    SSL_free(ssl_);
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool handshakeDone() const { return handshake_; }
  void send(const json& j) {
    std::string line = j.dump() + "\n";
    SSL_write(ssl_, line.data(), static_cast<int>(line.size()));
  }
  // Blocks without a deadline. The end of the stream or a read error gives a null value, and a
  // line that is not JSON gives a discarded one.
  json recv() {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        json j = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        return j;
      }
      char tmp[4096];
      int n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n <= 0) return json();
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  int fd_;
  bool handshake_ = false;
  std::string buf_;
};

TEST(Tls, NodeLogsInOverTls) {
  TestServer server;
  // The parent of the state folder is the server's temporary folder, so the key and certificate
  // are removed with it.
  std::string dir = std::filesystem::path(server.stateDir()).parent_path();
  std::string cert = dir + "/cert.pem";
  std::string key = dir + "/key.pem";
  // The certificate is self-signed, so the one file serves both as the server's certificate and as
  // the client's trust anchor.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  server.start({"--tls-cert", cert, "--tls-key", key});
  EXPECT_NE(server.log().find("(https, TLS)"), std::string::npos);

  TestKey node;
  TlsLines conn(server.port(), cert);
  ASSERT_TRUE(conn.handshakeDone());
  // authkey() runs the short command on the state folder of the server that is already running.
  conn.send({{"type", "hello"},
             {"version", 1},
             {"nodeKey", node.publicHex()},
             {"name", "secure"},
             {"authKey", server.authkey()}});
  json challenge = conn.recv();
  ASSERT_EQ(challenge["type"], "challenge");
  std::string nonce = challenge["nonce"];
  // The same signed text as in TestNode::login, which cannot be used here because it speaks over a
  // plain LineConn.
  conn.send({{"type", "auth"},
             {"sig", node.signHex("vesk-mesh login\n" + nonce + "\n" + node.publicHex())}});
  json w = conn.recv();
  EXPECT_EQ(w["type"], "welcome");
  EXPECT_EQ(w["self"]["name"], "secure");
  // The peer list follows the welcome without being asked for.
  EXPECT_EQ(conn.recv()["type"], "peers");
  EXPECT_EQ(server.stop(), 0);
}

TEST(Tls, PlainServerSaysSoInItsLog) {
  TestServer server;
  server.start();
  EXPECT_NE(server.log().find("(http: plain TCP without TLS)"), std::string::npos);
}

}  // namespace
}  // namespace controltest
