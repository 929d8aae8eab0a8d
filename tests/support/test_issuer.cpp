/*
 * Makes signing keys, exports their public halves, builds compact tokens from them, and serves
 * test-chosen bodies over HTTPS from one background thread. Key parameters, token parts and
 * signatures all pass through base64Url, so a key set and the tokens signed with its keys use the
 * same encoding. The test's thread and the server thread share the bodies and the hit counts under
 * mutex_; the TLS context, sockets and port are set before the thread starts and released after it
 * is joined.
 */
#include "test_issuer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testissuer {

namespace {

// Big-endian bytes of one key number. With pad 0 the result has no leading zeros, as RSA's n and e
// need; a positive pad fills with zeros on the left to a fixed width. OpenSSL allocates the
// number, so it is freed here.
std::string bnBytes(const EVP_PKEY* key, const char* name, int pad = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("key parameter");
  int n = pad > 0 ? pad : BN_num_bytes(bn);
  std::string out(static_cast<std::size_t>(n), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n);
  BN_free(bn);
  return out;
}

std::string part(const json& j) {
  return base64Url(j.dump());
}

}  // namespace

// Unpadded: no "=" is written. The byte "M" (0x4D) gives 19, "T", and leaves two bits, which are
// shifted up to 16, "Q", so the result is "TQ". Old bits that overflow acc do no harm, since fewer
// than six are still pending when a byte comes in.
std::string base64Url(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char ch : bytes) {
    acc = (acc << 8) | ch;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

// Returns the 32 raw bytes, not hex, so the result can go straight to assemble() as a signature.
std::string hmacSha256(const std::string& secret, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// Takes ownership of key. Copies of a SigningKey share it, and the last one frees it.
SigningKey::SigningKey(std::string kid, std::string alg, EVP_PKEY* key)
    : kid_(std::move(kid)), alg_(std::move(alg)), key_(key, EVP_PKEY_free) {}

SigningKey SigningKey::rsa(std::string kid) {
  return SigningKey(std::move(kid), "RS256", EVP_RSA_gen(2048));
}

SigningKey SigningKey::ec(std::string kid) {
  return SigningKey(std::move(kid), "ES256", EVP_EC_gen("P-256"));
}

json SigningKey::jwk() const {
  json j{{"kid", kid_}, {"alg", alg_}, {"use", "sig"}};
  if (alg_ == "RS256") {
    j["kty"] = "RSA";
    j["n"] = base64Url(bnBytes(key_.get(), OSSL_PKEY_PARAM_RSA_N));
    j["e"] = base64Url(bnBytes(key_.get(), OSSL_PKEY_PARAM_RSA_E));
  } else {
    j["kty"] = "EC";
    j["crv"] = "P-256";
    // Coordinates keep their full 32 bytes: about one in 256 starts with a zero byte, which a
    // minimal encoding would drop.
    j["x"] = base64Url(bnBytes(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32));
    j["y"] = base64Url(bnBytes(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32));
  }
  return j;
}

std::string SigningKey::publicPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key_.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string SigningKey::sign(const std::string& data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get());
  // The first call only asks for the largest size. The second signs and sets the real length,
  // which can be smaller for ECDSA, hence the resize below.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                 data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  if (alg_ != "ES256") return sig;
  // DER to r || s.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  // DER lengths vary, but JWS wants exactly 64 bytes, so r and s are each padded on the left to
  // 32.
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(es);
  return raw;
}

std::string keySet(const std::vector<const SigningKey*>& keys) {
  // An explicit array, so that no keys give "keys":[] and not null.
  json a = json::array();
  for (const SigningKey* k : keys) a.push_back(k->jwk());
  return json{{"keys", a}}.dump();
}

// Signs and checks nothing, so header, claims and signature may contradict each other.
std::string assemble(const json& header, const json& claims, const std::string& signature) {
  return part(header) + "." + part(claims) + "." + base64Url(signature);
}

std::string signedToken(const SigningKey& key, const json& claims, const json& header) {
  json h{{"alg", key.alg()}, {"kid", key.kid()}, {"typ", "JWT"}};
  // A given "alg" or "kid" replaces only what the header says; the signature is still made by key
  // with its own algorithm.
  for (const auto& [name, value] : header.items()) h[name] = value;
  std::string input = part(h) + "." + part(claims);
  return input + "." + base64Url(key.sign(input));
}

CertPair makeLoopbackCertificate(const std::string& dir) {
  CertPair p{dir + "/issuer-cert.pem", dir + "/issuer-key.pem"};
  // The key is left unencrypted so that the server can load it without a passphrase. The address
  // is also in subjectAltName, where TLS clients look for it.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      p.key + " -out " + p.cert + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return p;
}

HttpsFiles::HttpsFiles(const CertPair& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("test issuer: TLS setup");
  }
  ctx_ = ctx;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in sa is 0, so the kernel picks one and getsockname reads it back.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("test issuer: listener");
  }
  port_ = ntohs(sa.sin_port);
  // Last, because serve() uses the fields set above.
  thread_ = std::thread([this] { serve(); });
}

HttpsFiles::~HttpsFiles() {
  (void)!::write(stopPipe_[1], "x", 1);
  // The byte in the pipe wakes poll(). The thread must be gone before its descriptors and TLS
  // context are released; a connection in progress is finished first.
  thread_.join();
  ::close(listener_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Replaces an earlier body; may be called while the server runs.
void HttpsFiles::put(const std::string& path, const std::string& body) {
  std::lock_guard lock(mutex_);
  bodies_[path] = body;
}

// Requests answered with 404 count too. A request is counted before its reply is sent, so a client
// holding the reply finds it here.
int HttpsFiles::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void HttpsFiles::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so waiting connections don't delay the stop.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one at a time; without these limits a silent client would block the
    // thread for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    answer(fd);
    ::close(fd);
  }
}

void HttpsFiles::answer(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  std::string request;
  // After a failed handshake request stays empty, no path is found, and nothing is counted or
  // sent.
  if (SSL_accept(ssl) == 1) {
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
  }
  // In "GET /jwks HTTP/1.1" the spaces are at 3 and 9, so the path is the 5 characters from 4. A
  // query string would stay part of it.
  auto sp = request.find(' ');
  auto sp2 = sp == std::string::npos ? sp : request.find(' ', sp + 1);
  if (sp2 != std::string::npos) {
    std::string path = request.substr(sp + 1, sp2 - sp - 1);
    std::string reply;
    {
      // Held only while the reply is built, so a slow client can't block put() or hits().
      std::lock_guard lock(mutex_);
      ++hits_[path];
      auto it = bodies_.find(path);
      std::string body = it == bodies_.end() ? "not found" : it->second;
      reply =
          std::string(it == bodies_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
    }
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

}  // namespace testissuer
